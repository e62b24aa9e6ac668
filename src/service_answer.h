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
  bool is_readable = false;  // the body is a JSON object (read_reply_fields)
  // From an `error` object, the first item of an array of them (Gemini's) or, without either, the
  // body's own `message` and `type` (Mistral's); each empty when it is none or no string.
  std::string error_code = {};     // `error.code`
  std::string error_type = {};     // `error.type`
  std::string error_message = {};  // `error.message`, or `error` when it is a string
  std::string error_reason = {};   // a reason of `error.details` (Google's API_KEY_INVALID)
  std::optional<std::string> content = {};  // `choices[0].message.content`, when a string
  // The error came as an event of a streamed reply (whose own status was a success), and
  // response.status is the one the same error gets in a whole reply (stream_error_status).
  bool is_stream_error = false;
};

// The answer to a request: the response, with its body read (a received one's) once. A failure's
// body is dropped once read, and its message kept up to 1 MiB.
ServiceAnswer read_answer(HttpResponse response);

// The answer for an error event of a streamed reply: its data read as the same error's body in
// a whole reply, and the status that body comes with there.
ServiceAnswer read_stream_error(HttpResponse response, std::string event_data);

// The status a whole reply gives the error of this code and type: 429 for a used-up quota or a
// rate limit, 404 for a model not found, 401 for a refused key, 400 for another invalid request,
// and 500 (a failure of the service) for the rest, an overloaded server among them.
long stream_error_status(const ServiceAnswer& answer);

// Whether a response arrived with a success status (2xx): the one test of success.
bool is_success(const HttpResponse& response);

// Whether a failed answer refuses the model, in each service's own shape: HTTP 404; an error
// code "model_not_found" whatever the status; and a 400 whose code is "model_decommissioned"
// (Groq), whose type is "invalid_model" (Mistral), or whose message has the words that a
// service's row refuses a model with (says_model_refused: it does not exist, is not a valid
// model, is not found) or says it cannot chat (says_not_chat). Any other 400 is a failure of the
// request.
bool is_model_refused(const ServiceAnswer& answer);

// Whether a refusal says that the model cannot chat (an embedding, speech or Responses-only
// model), rather than that it is not there.
bool is_not_chat_refusal(const ServiceAnswer& answer);
