// The one reading of each response of the service.
#include "service_answer.h"

#include "json_text.h"

namespace {

const char* const MODEL_NOT_FOUND = "model_not_found";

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
  answer.content = std::move(fields->content);
  return answer;
}

bool is_success(const HttpResponse& response) {
  return response.received && response.status >= 200 && response.status < 300;
}

bool is_model_refused(const ServiceAnswer& answer) {
  return answer.response.received &&
         (answer.response.status == 404 || answer.error_code == MODEL_NOT_FOUND);
}
