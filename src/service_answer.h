// One response of the service as the program reads it: the HTTP facts, and from the body, read
// once where the response arrives, the service's error code, type and message and the reply's
// text. The refusal test, the retry test and the messages all take this one reading.
#pragma once

#include <optional>
#include <string>

#include "http_client.h"

// The `error.code` of an exhausted quota, which waiting does not mend.
inline constexpr char INSUFFICIENT_QUOTA[] = "insufficient_quota";

struct ServiceAnswer {
  HttpResponse response;
  bool is_readable = false;        // the body is a JSON object (read_reply_fields)
  std::string error_code = {};     // `error.code`, when a string; else empty
  std::string error_type = {};     // `error.type`, when a string; else empty
  std::string error_message = {};  // `error.message`, or `error` when it is a string; else empty
  std::optional<std::string> content = {};  // `choices[0].message.content`, when a string
};

// The answer to a request: the response, with its body read (a received one's) once. A failure's
// body is dropped once read, and its message kept up to 1 MiB.
ServiceAnswer read_answer(HttpResponse response);

// Whether a response arrived with a success status (2xx): the one test of success.
bool is_success(const HttpResponse& response);

// Whether a failed answer refuses the model: HTTP 404, or an error body whose `error.code` is
// "model_not_found" whatever the status.
bool is_model_refused(const ServiceAnswer& answer);
