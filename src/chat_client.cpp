// The client of OpenAI's Chat Completions API: the request body, sending with retries and their
// waits, and the offered-models list.
#include "chat_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base_url.h"
#include "chat_stream.h"
#include "console.h"
#include "random.h"
#include "request_failures.h"

namespace {

const int MAX_RETRIES = 2;
const long REQUEST_TIMEOUT_MS = 600 * 1000;
const long CONNECT_TIMEOUT_MS = 5 * 1000;
const long MODEL_LIST_TIMEOUT_MS = 10 * 1000;
const long KEY_CHECK_TIMEOUT_MS = 5 * 1000;
const double INITIAL_RETRY_DELAY = 0.5;
const double MAX_RETRY_DELAY = 8.0;
const double MAX_SERVER_RETRY_DELAY = 60.0;
// How long a streamed reply may bring nothing but keep-alive comments: well past the minute or
// two a thinking model takes before its first words, well short of the request's own bound.
const long DEFAULT_STREAM_STALL_MS = 180 * 1000;
const char* const STREAM_STALL_SETTING = "KLEVARIN_STREAM_STALL_SECONDS";
const char* const RETRY_AFTER_TIMEOUT = "時間内に応答が届かなかったため、もう一度問い合わせます…";
const char* const RETRY_AFTER_CUT = "接続が切れたため、もう一度問い合わせます…";
const char* const RETRY = "もう一度問い合わせます…";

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

// The stall bound on a streamed reply: KLEVARIN_STREAM_STALL_SECONDS when it is a whole number
// of seconds up to the request's own bound, else the default.
long stream_stall_ms() {
  const char* value = std::getenv(STREAM_STALL_SETTING);
  long seconds = 0;
  if (value != nullptr && *value != '\0') {
    const char* end = value + std::strlen(value);
    auto [stop, error] = std::from_chars(value, end, seconds);
    if (error == std::errc() && stop == end && seconds > 0 && seconds * 1000 <= REQUEST_TIMEOUT_MS)
      return seconds * 1000;
  }
  return DEFAULT_STREAM_STALL_MS;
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
  return ChatClient{api_key, facts, stream_stall_ms()};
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

bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Where a piece of a text may end, as near `end` as it can be, so that the pieces, each written
// as a JSON string, join into what the whole text gives. The JSON library reads each byte that
// cannot go on a character (not 10xxxxxx) as the start of a new one, after a replacement
// character for any character left unfinished before it, just as it ends a string; and three
// bytes that go on characters finish or break any character begun before them. So a piece may
// end before such a byte, or after three bytes that go on characters. `end` is at least 3 and
// within the text.
std::size_t piece_end(std::string_view text, std::size_t end) {
  for (std::size_t back = 0; back <= 3; ++back) {
    if (!is_continuation_byte(text[end - back]))
      return end - back;
  }
  return end;
}

// Up to `count` bytes of the parts joined, from `offset` on.
std::string joined_bytes(const std::vector<std::string_view>& parts, std::size_t offset,
                         std::size_t count) {
  std::string bytes;
  bytes.reserve(count);
  for (std::string_view part : parts) {
    if (offset >= part.size()) {
      offset -= part.size();
      continue;
    }
    bytes.append(part.substr(offset, count - bytes.size()));
    offset = 0;
    if (bytes.size() == count)
      break;
  }
  return bytes;
}

// Makes the next piece of a content, from `offset` of its parts joined, as the JSON string
// text between the quotes, and moves offset past it; false at the content's end.
bool make_content_piece(const std::vector<std::string_view>& parts, std::size_t& offset,
                        std::string& made) {
  std::string piece = joined_bytes(parts, offset, CHAT_BODY_PIECE_BYTES + 1);
  if (piece.empty())
    return false;
  if (piece.size() > CHAT_BODY_PIECE_BYTES)
    piece.resize(piece_end(piece, CHAT_BODY_PIECE_BYTES));
  offset += piece.size();
  made = json_string(std::move(piece));
  made.pop_back();
  made.erase(0, 1);
  return true;
}

// Makes the body's next bytes into body.made; false at its end.
bool make_more(ChatRequestBody& body) {
  body.made.clear();
  body.made_start = 0;
  while (body.part < 2 * body.frames.size() - 1) {
    const std::size_t i = body.part / 2;
    if (body.part % 2 == 0) {
      body.made = body.frames[i];
      ++body.part;
      return true;
    }
    if (make_content_piece((*body.messages)[i].content, body.content_offset, body.made))
      return true;
    ++body.part;
    body.content_offset = 0;
  }
  return false;
}

void restart(ChatRequestBody& body) {
  body.part = 0;
  body.content_offset = 0;
  body.made.clear();
  body.made_start = 0;
}

}  // namespace

ChatRequestBody chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                                  bool is_streamed) {
  ChatRequestBody body;
  body.messages = &messages;
  std::string frame = "{\"model\":" + json_string(std::string(model)) + ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    frame.append(i > 0 ? ",{\"role\":" : "{\"role\":");
    frame.append(json_string(std::string(messages[i].role))).append(",\"content\":\"");
    body.frames.push_back(std::move(frame));
    frame = "\"}";
  }
  frame += is_streamed ? "],\"stream\":true}" : "]}";
  body.frames.push_back(std::move(frame));
  return body;
}

std::size_t chat_body_size(ChatRequestBody body) {
  restart(body);
  std::size_t size = 0;
  while (make_more(body))
    size += body.made.size();
  return size;
}

std::size_t write_chat_body(ChatRequestBody& body, std::size_t offset, char* into,
                            std::size_t room) {
  if (offset == 0)
    restart(body);
  std::size_t written = 0;
  while (written < room && (body.made_start < body.made.size() || make_more(body))) {
    const std::size_t count = std::min(room - written, body.made.size() - body.made_start);
    std::memcpy(into + written, body.made.data() + body.made_start, count);
    body.made_start += count;
    written += count;
  }
  return written;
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

bool is_streamed_try(const ServiceAnswer& answer, const StreamedTries* tries) {
  return tries != nullptr && answer.response.is_streamed;
}

// The answer of one try, read once. A streamed reply ends as the same reply sent whole would:
// an error event is that error, and a stream cut short of its end is a dropped connection,
// wherever the connection closed (libcurl takes a close for the end of a body without length).
ServiceAnswer read_try(HttpResponse response, const StreamedTries* tries) {
  if (tries == nullptr || !response.is_streamed)
    return read_answer(std::move(response));
  const ChatStream& reading = tries->reading;
  if (reading.error)
    return read_stream_error(std::move(response), *reading.error);
  if (!is_chat_stream_whole(reading) && !reading.is_unreadable && response.received) {
    response.received = false;
    response.failure = HttpFailure::dropped;
  }
  return ServiceAnswer{std::move(response)};
}

// Whether a try brought the reply: a success, and a streamed one that ended whole.
bool is_reply(const ServiceAnswer& answer, const StreamedTries* tries) {
  if (is_streamed_try(answer, tries))
    return is_chat_stream_whole(tries->reading);
  return is_success(answer.response);
}

// The line that says a request goes again after a time-out or a cut: after the line that said a
// reply on screen was cut off, whatever cut it, only that it goes again.
void announce_retry(const ServiceAnswer& answer, bool is_cut_said) {
  const HttpFailure failure = answer.response.failure;
  if (is_cut_said)
    write_line(RETRY);
  else if (failure == HttpFailure::timeout)
    write_line(RETRY_AFTER_TIMEOUT);
  else if (failure == HttpFailure::dropped)
    write_line(RETRY_AFTER_CUT);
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
    ServiceAnswer answer = read_try(http_send(request), tries);
    if (is_reply(answer, tries))
      return answer;
    const bool is_cut_off = is_streamed_try(answer, tries) && tries->stream->restart();
    if (retry >= MAX_RETRIES ||
        (!is_cut_off && (is_model_refused(answer) || !is_retryable(answer))))
      return answer;
    announce_retry(answer, is_cut_off);
    double wait =
        retry_delay_seconds(retry, answer.response, fraction(random_engine()), std::time(nullptr));
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
}

}  // namespace

std::string create_chat_completion(const ChatClient& client, std::string_view model,
                                   const std::vector<ChatMessage>& messages,
                                   const char* waiting_label, const ReplyStream* stream) {
  HttpRequest request;
  request.method = "POST";
  request.url = client.facts.base_url.url + "/chat/completions";
  request.headers = {"Authorization: Bearer " + client.api_key, "Content-Type: application/json",
                     "Accept: application/json"};
  ChatRequestBody body = chat_request_body(model, messages, stream != nullptr);
  request.body_size = chat_body_size(body);
  request.body_part = [&body](std::size_t offset, char* into, std::size_t room) {
    return write_chat_body(body, offset, into, room);
  };
  request.timeout_ms = REQUEST_TIMEOUT_MS;
  request.connect_timeout_ms = CONNECT_TIMEOUT_MS;
  request.waiting_label = waiting_label;
  request.stream_stall_ms = client.stream_stall_ms;
  StreamedTries tries;
  if (stream != nullptr) {
    tries.stream = stream;
    request.on_stream = [&tries](std::string_view bytes) {
      const std::size_t events = tries.reading.event_count;
      std::string more = read_chat_stream(tries.reading, bytes);
      if (!more.empty())
        tries.stream->add(more);
      if (is_chat_stream_over(tries.reading))
        return StreamRead::end;
      return tries.reading.event_count != events ? StreamRead::progress : StreamRead::nothing;
    };
  }

  StreamedTries* streamed = stream != nullptr ? &tries : nullptr;
  ServiceAnswer answer = send_with_retries(request, streamed);
  if (is_streamed_try(answer, streamed) && is_reply(answer, streamed)) {
    if (!tries.reading.has_text)
      throw std::runtime_error(reply_without_text_message(client.facts, client.api_key));
    return "";
  }
  if (is_reply(answer, streamed)) {
    // The body is not needed once read: the text is kept on its own.
    std::string().swap(answer.response.body);
    std::string text = chat_reply_content(std::move(answer), client);
    if (stream == nullptr)
      return text;
    stream->add(text);
    return "";
  }
  if (is_model_refused(answer))
    throw ModelRefusedError(api_error_message(answer, client.api_key), is_not_chat_refusal(answer));
  // What is left of a stream that arrived: an event that is no JSON.
  if (is_streamed_try(answer, streamed) && answer.response.received && !answer.is_stream_error)
    throw std::runtime_error(unreadable_reply_message(client.facts, client.api_key));
  throw_request_failure(answer, client);
}

ServiceAnswer request_model_list(const BaseUrl& base_url, std::string_view api_key,
                                 ModelListUse use) {
  HttpRequest request;
  request.method = "GET";
  request.url = base_url.url + "/models";
  request.headers = {"Authorization: Bearer " + std::string(api_key)};
  if (use == ModelListUse::key_check) {
    request.url = base_url.url + std::string(base_url.profile->key_check_path);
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
