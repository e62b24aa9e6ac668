// The messages for failed chat requests, and what an error body says: its code, its message,
// whether it refuses the model.
#pragma once

#include <string>

#include "http_client.h"

// The `error.code` of an exhausted quota, which waiting does not mend.
const char* const INSUFFICIENT_QUOTA = "insufficient_quota";

// `error.code` of an error body, when it is a string.
std::string api_error_code(const std::string& response_body);

// The API's own message from an error body (`error.message`, or `error` when it is a string),
// safe to show, shortened, and with the key replaced by "***". Empty when there is none.
std::string api_error_message(const std::string& response_body, const std::string& api_key);

// Whether a failed response refuses the model: HTTP 404, or an error body whose `error.code`
// is "model_not_found" whatever the status.
bool is_model_refused(const HttpResponse& response);

// The Japanese message for a response that arrived with a failure status: explanation and
// advice first, the service's own message last as 「詳細: …」.
std::string api_failure_message(const HttpResponse& response, const std::string& api_key);

// Advice for a service that answers what the program cannot use: start again later, and where
// OPENAI_BASE_URL is set, check that it names a compatible service and the model settings.
std::string unusable_reply_advice();

// The messages for a successful reply whose body cannot be read, and for one without a text to
// show, naming the service in use, with unusable_reply_advice.
std::string unreadable_reply_message(std::string_view api_key);
std::string reply_without_text_message(std::string_view api_key);
