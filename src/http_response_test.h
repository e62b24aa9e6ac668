// A received HTTP response with a status, for the chat tests.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "http_client.h"

inline HttpResponse status_response(long status, std::map<std::string, std::string> headers = {}) {
  HttpResponse response;
  response.received = true;
  response.status = status;
  response.headers = std::move(headers);
  return response;
}
