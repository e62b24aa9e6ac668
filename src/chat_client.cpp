// The client of OpenAI's Chat Completions API: the request body, sending with retries and their
// waits, and the offered-models list.
#include "chat_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base_url.h"
#include "chat_stream.h"
#include "random.h"
#include "request_failures.h"
#include "text.h"

namespace {

const int MAX_RETRIES = 2;
const long REQUEST_TIMEOUT_MS = 600 * 1000;
const long CONNECT_TIMEOUT_MS = 5 * 1000;
const long MODEL_LIST_TIMEOUT_MS = 10 * 1000;
const long KEY_CHECK_TIMEOUT_MS = 5 * 1000;
const double INITIAL_RETRY_DELAY = 0.5;
const double MAX_RETRY_DELAY = 8.0;
const double MAX_SERVER_RETRY_DELAY = 60.0;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A number of seconds from a header value: decimal digits with an optional fraction, as the
// official SDKs read it; no sign, exponent, hex form or spaces.
bool parse_seconds(std::string_view text, double* seconds) {
  // from_chars would also take a leading "-", "inf", "nan" and "3." or ".5".
  if (text.empty() || !is_digit(text.front()) || !is_digit(text.back()))
    return false;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *seconds, std::chars_format::fixed);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(*seconds);
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The server's own wish for the wait before a retry, if it gave one.
bool server_retry_delay(const HttpResponse& response, std::time_t now, double* seconds) {
  auto ms = response.headers.find("retry-after-ms");
  if (ms != response.headers.end() && parse_seconds(ms->second, seconds)) {
    *seconds /= 1000.0;
    return true;
  }
  auto after = response.headers.find("retry-after");
  if (after == response.headers.end())
    return false;
  if (parse_seconds(after->second, seconds))
    return true;
  // Every HTTP-date form begins with the day's name; anything else is no date, however
  // curl_getdate might read it.
  if (after->second.empty() || !is_ascii_letter(after->second[0]))
    return false;
  std::time_t date = curl_getdate(after->second.c_str(), nullptr);
  if (date == -1)
    return false;
  *seconds = static_cast<double>(date - now);
  return true;
}

[[noreturn]] void throw_request_failure(const ServiceAnswer& answer, const ChatClient& client) {
  if (!answer.response.received)
    throw std::runtime_error(
        transport_failure_message(answer.response, client.facts, client.api_key));
  throw std::runtime_error(api_failure_message(answer, client.facts, client.api_key));
}

}  // namespace

std::string chat_reply_content(ServiceAnswer answer, const ChatClient& client) {
  if (!answer.is_readable)
    throw std::runtime_error(unreadable_reply_message(client.facts, client.api_key));
  if (!answer.content)
    throw std::runtime_error(reply_without_text_message(client.facts, client.api_key));
  return std::move(*answer.content);
}

ChatClient create_chat_client(const std::string& api_key, const StartupFacts& facts) {
  return ChatClient{api_key, facts};
}

namespace {

// One text as a JSON string. The body is joined from such strings rather than dumped from a
// tree: the JSON library's destructor of an array or object allocates (a stack of what it
// holds), and an allocation that failed there, inside a noexcept destructor, would end the
// program by a signal instead of with the message for want of memory. A string value's
// destructor only frees.
std::string json_string(std::string text) {
  return nlohmann::json(std::move(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                              bool is_streamed) {
  std::string body = "{\"model\":" + json_string(std::string(model)) + ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Joined in one allocation of its final size: a growing string would hold a long text twice.
    std::size_t size = 0;
    for (std::string_view part : messages[i].content)
      size += part.size();
    std::string content;
    content.reserve(size);
    for (std::string_view part : messages[i].content)
      content += part;
    const std::string role = json_string(std::string(messages[i].role));
    content = json_string(std::move(content));
    // Room for the punctuation and the closing "]}" too: the long text is copied once.
    body.reserve(body.size() + role.size() + content.size() + 32);
    body.append(i > 0 ? ",{\"role\":" : "{\"role\":").append(role);
    body.append(",\"content\":").append(content).append("}");
  }
  body += is_streamed ? "],\"stream\":true}" : "]}";
  return body;
}

bool is_retryable(const ServiceAnswer& answer) {
  const HttpResponse& response = answer.response;
  auto should_retry = response.headers.find("x-should-retry");
  if (should_retry != response.headers.end()) {
    if (should_retry->second == "true")
      return true;
    if (should_retry->second == "false")
      return false;
  }
  if (!response.received)
    return response.failure != HttpFailure::too_large;
  long status = response.status;
  // An exhausted quota stays exhausted: only a rate limit passes with waiting.
  if (status == 429 && answer.error_code == INSUFFICIENT_QUOTA)
    return false;
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

double retry_delay_seconds(int retry, const HttpResponse& response, double random_fraction,
                           std::time_t now) {
  double server_wish = 0;
  if (server_retry_delay(response, now, &server_wish) && server_wish >= 0 &&
      server_wish <= MAX_SERVER_RETRY_DELAY)
    return server_wish;
  double delay = std::min(INITIAL_RETRY_DELAY * std::pow(2.0, retry), MAX_RETRY_DELAY);
  return delay * (1.0 - 0.25 * random_fraction);
}

namespace {

// A streamed request's reading of its reply, try by try.
struct StreamedTries {
  const ReplyStream* stream = nullptr;
  ChatStream reading;  // the present try's
};

// Whether a streamed reply came whole: its text, and [DONE] or the end of the body.
bool is_stream_complete(const HttpResponse& response, const ChatStream& reading) {
  return reading.has_text && !reading.has_error && !reading.is_unreadable &&
         (reading.is_done || response.received);
}

// Reads the end of a try whose reply came as a stream. True when it failed with some of its
// text on screen: it is then tried again whatever the failure.
bool end_streamed_try(const HttpResponse& response, StreamedTries* tries) {
  if (tries == nullptr || !response.is_streamed)
    return false;
  if (response.received) {
    std::string rest = end_chat_stream(tries->reading);
    if (!rest.empty())
      tries->stream->add(rest);
  }
  return !is_stream_complete(response, tries->reading) && tries->stream->restart();
}

// Sends the request, again after a wait while the failure may pass, up to MAX_RETRIES times. A
// refused model is never tried again. Each response is read once, as it arrives; the last answer
// comes back, whatever it is. A streamed try that failed with some of its text on screen is
// tried again whatever the failure.
ServiceAnswer send_with_retries(HttpRequest& request, StreamedTries* tries = nullptr) {
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  for (int retry = 0;; ++retry) {
    if (tries != nullptr)
      tries->reading = ChatStream();
    HttpResponse response = http_send(request);
    const bool is_cut_off = end_streamed_try(response, tries);
    if (is_success(response) && !is_cut_off) {
      // Never sent again: a long request need not stay beside the reply while it is read.
      std::string().swap(request.body);
      return read_answer(std::move(response));
    }
    ServiceAnswer answer = read_answer(std::move(response));
    if (retry >= MAX_RETRIES ||
        (!is_cut_off && (is_model_refused(answer) || !is_retryable(answer))))
      return answer;
    double wait =
        retry_delay_seconds(retry, answer.response, fraction(random_engine()), std::time(nullptr));
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
}

// The text of a reply that came as a stream, or the failure that the same reply sent whole
// (or a transfer that ended as this one did) is.
std::string streamed_text(const ServiceAnswer& answer, ChatStream& reading,
                          const ChatClient& client) {
  if (is_stream_complete(answer.response, reading))
    return std::move(reading.text);
  if (!answer.response.received && !reading.is_done)
    throw_request_failure(answer, client);
  if (reading.is_unreadable)
    throw std::runtime_error(unreadable_reply_message(client.facts, client.api_key));
  throw std::runtime_error(reply_without_text_message(client.facts, client.api_key));
}

}  // namespace

std::string create_chat_completion(const ChatClient& client, std::string_view model,
                                   const std::vector<ChatMessage>& messages,
                                   const char* waiting_label, const ReplyStream* stream) {
  HttpRequest request;
  request.method = "POST";
  request.url = client.facts.base_url + "/chat/completions";
  request.headers = {"Authorization: Bearer " + client.api_key, "Content-Type: application/json",
                     "Accept: application/json"};
  request.body = chat_request_body(model, messages, stream != nullptr);
  request.timeout_ms = REQUEST_TIMEOUT_MS;
  request.connect_timeout_ms = CONNECT_TIMEOUT_MS;
  request.waiting_label = waiting_label;
  StreamedTries tries;
  if (stream != nullptr) {
    tries.stream = stream;
    request.on_stream = [&tries](std::string_view bytes) {
      std::string more = read_chat_stream(tries.reading, bytes);
      if (!more.empty())
        tries.stream->add(more);
    };
  }

  ServiceAnswer answer = send_with_retries(request, stream != nullptr ? &tries : nullptr);
  // The request is not needed any more: a long one need not stay beside the reply.
  std::string().swap(request.body);
  if (answer.response.is_streamed)
    return hide_key(streamed_text(answer, tries.reading, client), client.api_key);
  if (is_success(answer.response)) {
    // Nor is the body, once read: the text is kept on its own.
    std::string().swap(answer.response.body);
    std::string text = chat_reply_content(std::move(answer), client);
    if (stream != nullptr)
      stream->add(text);
    return hide_key(text, client.api_key);
  }
  if (is_model_refused(answer))
    throw ModelRefusedError(api_error_message(answer, client.api_key), is_not_chat_refusal(answer));
  throw_request_failure(answer, client);
}

ServiceAnswer request_model_list(std::string_view base_url, std::string_view api_key,
                                 ModelListUse use) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(base_url) + "/models";
  request.headers = {"Authorization: Bearer " + std::string(api_key)};
  if (use == ModelListUse::key_check) {
    if (is_openrouter_service(base_url))
      request.url = std::string(base_url) + "/key";
    request.timeout_ms = KEY_CHECK_TIMEOUT_MS;
    // Only the status decides: a long model list is not waited for. A refusal's body is read
    // for the service's words.
    request.is_status_only = true;
    return read_answer(http_send(request));
  }
  request.headers.push_back("Accept: application/json");
  request.timeout_ms = MODEL_LIST_TIMEOUT_MS;
  request.connect_timeout_ms = CONNECT_TIMEOUT_MS;
  return send_with_retries(request);
}
