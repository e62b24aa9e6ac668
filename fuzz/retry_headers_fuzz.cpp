// Fuzz target: the wait before a retry and whether to retry (retry_delay_seconds and
// is_retryable in chat_client.h), driven by the response's headers.
//
// Input: a response as text, one item a line: "status N", "no response", or a header
// "Name: value" (names compared in lower case and values stripped, as the HTTP client keeps
// them). Properties: nothing throws; the wait is finite and at most 60 seconds; a server's
// wish in retry-after-ms or Retry-After (decimal seconds, or an HTTP date) is honoured when it
// lies within that bound, and anything else gives the exponential back-off; x-should-retry
// overrides the status.
#include <curl/curl.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "chat_client.h"
#include "fuzz_support.h"
#include "text.h"

namespace {

// 2026-12-15 00:00 UTC, the "now" that Retry-After dates are measured from.
const std::time_t NOW = 1797292800;
const double MAX_SERVER_WAIT = 60.0;
const int RETRIES = 4;
const double FRACTIONS[] = {0.0, 0.5, 0.999999};

HttpResponse response_from(std::string_view text) {
  HttpResponse response;
  response.received = true;
  response.status = 429;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line == "no response") {
      response.received = false;
      response.status = 0;
    } else if (line.starts_with("status ")) {
      response.status = std::strtol(std::string(line.substr(7)).c_str(), nullptr, 10);
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      response.headers[to_lower_ascii(line.substr(0, colon))] = strip(line.substr(colon + 1));
    }
  }
  return response;
}

bool is_digits(std::string_view text, std::size_t max_length) {
  return !text.empty() && text.size() <= max_length &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The back-off without a server's wish: half a second doubled per retry up to 8 seconds, less
// up to a quarter at random.
bool is_back_off(double wait, int retry) {
  double full = std::min(0.5 * std::pow(2.0, retry), 8.0);
  return wait >= 0.75 * full - 1e-9 && wait <= full + 1e-9;
}

std::string describe(int retry, double fraction, double wait) {
  return "retry " + std::to_string(retry) + ", fraction " + std::to_string(fraction) + ": waits " +
         std::to_string(wait);
}

void check_wait(const HttpResponse& response, int retry, double fraction) {
  double wait = retry_delay_seconds(retry, response, fraction, NOW);
  std::string what = describe(retry, fraction, wait);
  if (!std::isfinite(wait) || wait < 0 || wait > MAX_SERVER_WAIT) {
    fuzz_fail("the wait before a retry is out of bounds", what);
  }
  auto ms = response.headers.find("retry-after-ms");
  auto after = response.headers.find("retry-after");
  if (ms != response.headers.end()) {
    double seconds = is_digits(ms->second, 9) ? std::stod(ms->second) / 1000.0 : -1;
    if (seconds >= 0 && seconds <= MAX_SERVER_WAIT && wait != seconds) {
      fuzz_fail("retry-after-ms within bounds is not honoured", what);
    }
    return;
  }
  if (after == response.headers.end()) {
    if (!is_back_off(wait, retry)) {
      fuzz_fail("the wait without a server's wish is not the back-off", what);
    }
    return;
  }
  const std::string& value = after->second;
  if (is_digits(value, 9)) {
    double seconds = std::stod(value);
    bool honoured = seconds <= MAX_SERVER_WAIT;
    if (honoured ? wait != seconds : !is_back_off(wait, retry)) {
      fuzz_fail("Retry-After in seconds is not read as such", what + " for " + escaped(value));
    }
  } else if (value.find_first_not_of("0123456789.") != std::string::npos &&
             curl_getdate(value.c_str(), nullptr) == -1 && !is_back_off(wait, retry)) {
    // Delay seconds are decimal digits: a hex number or an exponent is no wish of the server.
    fuzz_fail("a Retry-After that is neither seconds nor a date is honoured",
              what + " for " + escaped(value));
  }
}

void check_retryable(const HttpResponse& response) {
  bool retryable = is_retryable(read_answer(response));
  auto should_retry = response.headers.find("x-should-retry");
  std::string wish = should_retry == response.headers.end() ? "" : should_retry->second;
  if ((wish == "true" && !retryable) || (wish == "false" && retryable)) {
    fuzz_fail("x-should-retry is not followed", wish);
  }
  if (wish != "true" && wish != "false" && !response.received && !retryable) {
    fuzz_fail("a request that got no response is not retried");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HttpResponse response =
      response_from(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    check_retryable(response);
    for (int retry = 0; retry < RETRIES; ++retry) {
      for (double fraction : FRACTIONS) {
        check_wait(response, retry, fraction);
      }
    }
  } catch (const std::bad_alloc&) {
  } catch (...) {
    fuzz_fail_for_exception("deciding on a retry");
  }
  return 0;
}
