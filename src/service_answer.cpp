// The one reading of each response of the service.
#include "service_answer.h"

#include "json_text.h"
#include "service_profile.h"
#include "text.h"

namespace {

const char* const MODEL_NOT_FOUND = "model_not_found";
const char* const MODEL_DECOMMISSIONED = "model_decommissioned";
const char* const INVALID_MODEL = "invalid_model";

// The service's message is shown cut to a few hundred bytes; what is kept beyond that bound
// only costs memory. It is ample for every key the cut text could show to be hidden whole.
const std::size_t MAX_KEPT_ERROR_MESSAGE = 1 << 20;

}  // namespace

ServiceAnswer read_answer(HttpResponse response) {
  ServiceAnswer answer{std::move(response)};
  if (!answer.response.received)
    return answer;
  std::optional<ReplyFields> fields = read_reply_fields(answer.response.body);
  if (!fields)
    return answer;
  answer.is_readable = !fields->is_array;
  answer.error_code = std::move(fields->error_code).value_or("");
  answer.error_type = std::move(fields->error_type).value_or("");
  answer.error_reason = std::move(fields->error_reason).value_or("");
  answer.error_message = std::move(fields->error_message).value_or("");
  if (answer.error_message.size() > MAX_KEPT_ERROR_MESSAGE) {
    answer.error_message.resize(MAX_KEPT_ERROR_MESSAGE);
    answer.error_message.shrink_to_fit();
  }
  answer.content = std::move(fields->content);
  fields.reset();
  // All that is used of the body has been read: a failure's need not stay beside its words.
  if (!is_success(answer.response))
    std::string().swap(answer.response.body);
  return answer;
}

namespace {

// An error's code or type, and the status a whole reply with that error has.
struct ErrorStatus {
  std::string_view code_or_type;
  long status;
};
const ErrorStatus ERROR_STATUSES[] = {
    {INSUFFICIENT_QUOTA, 429},
    {"rate_limit_exceeded", 429},
    {"rate_limit_error", 429},
    {"tokens", 429},
    {"requests", 429},
    {MODEL_NOT_FOUND, 404},
    {"invalid_api_key", 401},
    {"authentication_error", 401},
    {MODEL_DECOMMISSIONED, 400},
    {INVALID_MODEL, 400},
    {"invalid_request_error", 400},
};

}  // namespace

long stream_error_status(const ServiceAnswer& answer) {
  // The code says more than the type: a used-up quota's type is a request's.
  for (const std::string& field : {answer.error_code, answer.error_type}) {
    for (const ErrorStatus& known : ERROR_STATUSES) {
      if (field == known.code_or_type)
        return known.status;
    }
  }
  return 500;
}

ServiceAnswer read_stream_error(HttpResponse response, std::string event_data) {
  // The service answered, whatever became of the connection after.
  response.received = true;
  response.failure = HttpFailure::none;
  response.error.clear();
  response.body = std::move(event_data);
  ServiceAnswer answer = read_answer(std::move(response));
  // An event that is no JSON is the service's words as they are.
  if (!answer.is_readable)
    answer.error_message = std::move(answer.response.body);
  answer.response.status = stream_error_status(answer);
  answer.response.body.clear();
  answer.is_readable = false;
  answer.content.reset();
  answer.is_stream_error = true;
  return answer;
}

bool is_success(const HttpResponse& response) {
  return response.received && response.status >= 200 && response.status < 300;
}

bool is_model_refused(const ServiceAnswer& answer) {
  if (!answer.response.received)
    return false;
  if (answer.response.status == 404 || answer.error_code == MODEL_NOT_FOUND)
    return true;
  if (answer.response.status != 400)
    return false;
  // Words such as "not found" refuse the model only where the message speaks of a model: a 400
  // about another part of the request stays a failed request.
  const std::string lower = to_lower_ascii(answer.error_message);
  const bool is_about_a_model = lower.find("model") != std::string::npos;
  return answer.error_code == MODEL_DECOMMISSIONED || answer.error_type == INVALID_MODEL ||
         (is_about_a_model && says_model_refused(lower)) || says_not_chat(lower);
}

bool is_not_chat_refusal(const ServiceAnswer& answer) {
  return says_not_chat(to_lower_ascii(answer.error_message));
}
