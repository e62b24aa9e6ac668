// The one reading of each response of the service.
#include "service_answer.h"

#include "json_text.h"

namespace {

const char* const MODEL_NOT_FOUND = "model_not_found";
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
  answer.is_readable = true;
  answer.error_code = std::move(fields->error_code).value_or("");
  answer.error_type = std::move(fields->error_type).value_or("");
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

bool is_success(const HttpResponse& response) {
  return response.received && response.status >= 200 && response.status < 300;
}

bool is_model_refused(const ServiceAnswer& answer) {
  return answer.response.received &&
         (answer.response.status == 404 || answer.error_code == MODEL_NOT_FOUND);
}
