// A received HTTP response with a status, and the answer read from a body, for the chat tests.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "http_client.h"
#include "service_answer.h"

inline HttpResponse status_response(long status, std::map<std::string, std::string> headers = {}) {
  HttpResponse response;
  response.received = true;
  response.status = status;
  response.headers = std::move(headers);
  return response;
}

// The answer as read where a response with this status and body arrives.
inline ServiceAnswer answer_with_body(std::string body, long status = 200) {
  HttpResponse response = status_response(status);
  response.body = std::move(body);
  return read_answer(std::move(response));
}
