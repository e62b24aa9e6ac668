#include "chat_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base_url.h"
#include "input_key2.h"
#include "json_text.h"
#include "model_list.h"
#include "random.h"
#include "text.h"

namespace {

const int MAX_RETRIES = 2;
const long REQUEST_TIMEOUT_MS = 600 * 1000;
const long CONNECT_TIMEOUT_MS = 5 * 1000;
const long MODEL_LIST_TIMEOUT_MS = 10 * 1000;
const std::size_t MAX_OFFERED_MODELS = 8;
const double INITIAL_RETRY_DELAY = 0.5;
const double MAX_RETRY_DELAY = 8.0;
const double MAX_SERVER_RETRY_DELAY = 60.0;
const std::size_t MAX_SHOWN_API_MESSAGE = 400;
const char* const HIDDEN_KEY = "***";
const char* const MODEL_NOT_FOUND = "model_not_found";
const char* const INSUFFICIENT_QUOTA = "insufficient_quota";

const char* const KEY_REFUSED_CAUSE = "キーが無効になったか、取り消された可能性があります。";
const char* const REPLACE_KEY_ADVICE =
    "OPENAI_API_KEY の行を新しいキーに書き換えるか、その行を消してから起動し直して新しいキーを"
    "入力してください。";
const char* const ENVIRONMENT_KEY_NOTE =
    "環境変数 OPENAI_API_KEY が設定されている場合は、ファイルよりそちらが優先されるので、"
    "環境変数のほうを替えてください。";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A number of seconds from a header value: decimal digits with an optional fraction, as the
// official SDKs read it; no sign, exponent, hex form or spaces.
bool parse_seconds(const std::string& text, double* seconds) {
  std::size_t point = text.find('.');
  std::string_view whole = std::string_view(text).substr(0, point);
  std::string_view fraction =
      point == std::string::npos ? std::string_view() : std::string_view(text).substr(point + 1);
  auto all_digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), is_digit);
  };
  if (whole.empty() || !all_digits(whole) ||
      (point != std::string::npos && (fraction.empty() || !all_digits(fraction))))
    return false;
  // Only digits and one point are left, which strtod reads as a decimal number.
  *seconds = std::strtod(text.c_str(), nullptr);
  return std::isfinite(*seconds);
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

// A reply body as a JSON value, read even where its text holds invalid UTF-8 or lone
// surrogate escapes; discarded when it is no JSON at all, or one whose tree would not fit in
// modest memory.
nlohmann::json parse_body(std::string_view body) {
  if (!is_json_tree_small(body))
    return nlohmann::json(nlohmann::json::value_t::discarded);
  std::string repaired;
  return nlohmann::json::parse(readable_json_text(body, repaired), nullptr, false);
}

// `error.code` of an error body, when it is a string.
std::string api_error_code(const std::string& response_body) {
  nlohmann::json body = parse_body(response_body);
  if (!body.is_object())
    return "";
  auto error = body.find("error");
  if (error == body.end() || !error->is_object())
    return "";
  auto code = error->find("code");
  return code != error->end() && code->is_string() ? code->get<std::string>() : "";
}

}  // namespace

void hide_key_in_place(std::string& text, std::string_view api_key) {
  const std::string_view hidden = HIDDEN_KEY;
  std::size_t at = api_key.empty() ? std::string::npos : text.find(api_key);
  if (at == std::string::npos)
    return;
  if (api_key.size() < hidden.size()) {
    // The text grows: it is built anew.
    std::string result;
    std::size_t from = 0;
    for (; at != std::string::npos; at = text.find(api_key, from)) {
      result.append(text, from, at - from).append(hidden);
      from = at + api_key.size();
    }
    text = result.append(text, from);
    return;
  }
  // The text shrinks: one pass moves what is kept forward over what is dropped.
  auto out = text.begin() + static_cast<std::ptrdiff_t>(at);
  std::size_t from = at;
  for (; at != std::string::npos; at = text.find(api_key, from)) {
    out = std::copy(text.begin() + static_cast<std::ptrdiff_t>(from),
                    text.begin() + static_cast<std::ptrdiff_t>(at), out);
    out = std::copy(hidden.begin(), hidden.end(), out);
    from = at + api_key.size();
  }
  out = std::copy(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), out);
  text.erase(out, text.end());
}

std::string hide_key(std::string_view text, std::string_view api_key) {
  std::string result(text);
  hide_key_in_place(result, api_key);
  return result;
}

std::string api_error_message(const std::string& response_body, const std::string& api_key) {
  nlohmann::json body = parse_body(response_body);
  std::string message;
  if (body.is_object() && body.contains("error")) {
    const nlohmann::json& error = body["error"];
    if (error.is_object() && error.contains("message") && error["message"].is_string())
      message = error["message"].get<std::string>();
    else if (error.is_string())
      message = error.get<std::string>();
  }
  message = strip(display_text(hide_key(message, api_key)));
  if (message.size() > MAX_SHOWN_API_MESSAGE) {
    std::size_t cut = MAX_SHOWN_API_MESSAGE;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
      --cut;
    message = message.substr(0, cut) + "…";
  }
  return message;
}

ModelRefusedError::ModelRefusedError(const std::string& detail)
    : std::runtime_error("サービスが、リクエストしたモデルを提供していません。"), detail(detail) {}

bool is_model_refused(const HttpResponse& response) {
  return response.received &&
         (response.status == 404 || api_error_code(response.body) == MODEL_NOT_FOUND);
}

namespace {

std::string settings_file_path() {
  try {
    return display_text(expand_home(ENV_FILE));
  } catch (const std::runtime_error&) {
    return std::string(ENV_FILE);
  }
}

bool is_base_url_set() {
  const char* base_url = std::getenv("OPENAI_BASE_URL");
  return base_url != nullptr && *base_url != '\0';
}

// Advice for a service that answers what the program cannot use.
std::string unusable_reply_advice() {
  std::string advice = "しばらくしてからもう一度お試しください。";
  if (is_base_url_set())
    advice +=
        "続く場合は、OPENAI_BASE_URL で指定した接続先が OpenAI "
        "互換のサービスか、モデルの設定が正しいかを確認してください。";
  return advice;
}

std::string status_text(long status) {
  return "（HTTP " + std::to_string(status) + "）";
}

std::string explanation_for_status(const HttpResponse& response) {
  long status = response.status;
  if (status == 401)
    return "OpenAI API がAPIキーを受け付けませんでした" + status_text(status) + "。" +
           KEY_REFUSED_CAUSE + "キーを替えるには、設定ファイル " + settings_file_path() + " の " +
           REPLACE_KEY_ADVICE + ENVIRONMENT_KEY_NOTE;
  if (status == 403)
    return "OpenAI API がこのリクエストを拒否しました" + status_text(status) +
           "。このAPIキーでモデルを利用できるか（権限・地域）を確認してください。";
  if (status == 429 && api_error_code(response.body) == INSUFFICIENT_QUOTA)
    return "OpenAI のアカウントの利用枠（クォータ）を使い切ったため、リクエストが拒否されました" +
           status_text(status) +
           "。待っても解消しないので、OpenAI の利用状況と請求設定を確認してください。";
  if (status == 429)
    return "短い時間にリクエストが多すぎたため、OpenAI API に一時的に制限されました" +
           status_text(status) + "。少し時間をおいてから、もう一度お試しください。";
  if (status >= 400 && status < 500)
    return "OpenAI API がリクエストを受け付けませんでした" + status_text(status) +
           "。同じリクエストは何度送っても受け付けられないので、待っても解決しません。モデルの設定"
           "（KLEVARIN_QUESTION_MODEL と KLEVARIN_GRADING_MODEL）" +
           (is_base_url_set() ? std::string("と OPENAI_BASE_URL ") : std::string()) +
           "を確認してください。";
  if (status >= 500)
    return "OpenAI API のサービス側で障害が起きている可能性があります" + status_text(status) +
           "。しばらくしてからもう一度お試しください。";
  return "OpenAI API から想定外の応答がありました" + status_text(status) + "。" +
         unusable_reply_advice();
}

[[noreturn]] void fail(const HttpResponse& response, const std::string& api_key) {
  if (!response.received)
    throw std::runtime_error(transport_failure_message(response));
  throw std::runtime_error(api_failure_message(response, api_key));
}

}  // namespace

std::string with_detail(std::string message, std::string detail) {
  if (detail.empty())
    return message;
  if (detail.ends_with("。"))
    detail.resize(detail.size() - std::strlen("。"));
  else if (detail.ends_with("."))
    detail.pop_back();
  return message + "詳細: " + detail + "。";
}

std::string api_failure_message(const HttpResponse& response, const std::string& api_key) {
  return with_detail(explanation_for_status(response), api_error_message(response.body, api_key));
}

ChatClient create_chat_client(const std::string& api_key) {
  return ChatClient{api_key, api_base_url()};
}

std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages) {
  // Written piece by piece into one string of the exact size, as nlohmann::json writes it, so
  // that a long message is neither copied into a tree nor into a growing buffer.
  const std::vector<std::string_view> model_parts = {model};
  auto pieces = [&](auto write_text, auto write_string) {
    write_text("{\"model\":");
    write_string(model_parts);
    write_text(",\"messages\":[");
    for (std::size_t i = 0; i < messages.size(); ++i) {
      write_text(i == 0 ? "{\"role\":" : ",{\"role\":");
      write_string(std::vector<std::string_view>{messages[i].role});
      write_text(",\"content\":");
      write_string(messages[i].content);
      write_text("}");
    }
    write_text("]}");
  };
  std::size_t size = 0;
  pieces([&](std::string_view text) { size += text.size(); },
         [&](const std::vector<std::string_view>& parts) {
           size += 2;
           for (std::string_view part : parts)
             size += json_escaped_size(part);
         });
  std::string body;
  body.reserve(size);
  pieces([&](std::string_view text) { body += text; },
         [&](const std::vector<std::string_view>& parts) {
           body += '"';
           for (std::string_view part : parts)
             append_json_escaped(body, part);
           body += '"';
         });
  return body;
}

namespace {

// Strings of a reply at least this long (quotes included) are read by the program's own
// decoder rather than by the parser, which would hold two growing copies of each.
const std::size_t LONG_STRING_SIZE = 4096;

// A reader of a reply's parse events that keeps choices[0].message.content. A key given twice
// counts by its last value, as in a tree read from the same text. `ordinal` counts strings
// (keys included) in the order of the text.
struct ReplyContentReader {
  using json = nlohmann::json;

  // An open object or array: its place on the path to the content (0 the reply, 1 choices, 2
  // the first choice, 3 its message), or -1 off the path.
  struct Container {
    int level;
    bool is_array;
    std::size_t values;  // values seen (arrays)
    bool key_on_path;    // the current key leads on along the path (objects)
  };
  std::vector<Container> open;
  bool is_object_reply = false;
  std::size_t ordinal = 0;
  bool found = false;
  std::size_t found_ordinal = 0;
  std::string content;

  // The path level of a value that begins now: 0 to 4, or -1.
  int next_level() const {
    if (open.empty())
      return 0;
    const Container& parent = open.back();
    if (parent.level < 0)
      return -1;
    if (parent.is_array)
      return parent.values == 0 ? parent.level + 1 : -1;
    return parent.key_on_path ? parent.level + 1 : -1;
  }
  void value_done() {
    if (!open.empty()) {
      ++open.back().values;
      open.back().key_on_path = false;
    }
  }
  bool scalar() {
    value_done();
    return true;
  }
  bool start(bool is_array) {
    int level = next_level();
    if (open.empty())
      is_object_reply = !is_array;
    // Objects stand at levels 0, 2 and 3; the array of choices at level 1.
    if (level > 3 || (level >= 0 && is_array != (level == 1)))
      level = -1;
    open.push_back({level, is_array, 0, false});
    return true;
  }
  bool end() {
    open.pop_back();
    value_done();
    return true;
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& value) {
    if (next_level() == 4) {
      found = true;
      found_ordinal = ordinal;
      content = std::move(value);
    }
    ++ordinal;
    return scalar();
  }
  bool key(json::string_t& name) {
    ++ordinal;
    Container& object = open.back();
    const char* const PATH_KEYS[] = {"choices", nullptr, "message", "content"};
    object.key_on_path =
        object.level >= 0 && PATH_KEYS[object.level] != nullptr && name == PATH_KEYS[object.level];
    // A later value of a key on the path replaces whatever the earlier one held.
    if (object.key_on_path)
      found = false;
    return true;
  }
  bool start_object(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool start_array(std::size_t) { return start(true); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

std::string chat_reply_content(std::string body) {
  const std::string unreadable = "OpenAI API が想定外の形式で応答したため、読み取れませんでした。";
  if (!is_json_tree_small(body))
    throw std::runtime_error(unreadable + unusable_reply_advice());
  if (needs_json_repair(body))
    body = repair_json_text(body);
  std::string shortened;
  std::vector<JsonStringPlace> long_strings;
  ReplyContentReader reader;
  if (!shorten_json_strings(body, LONG_STRING_SIZE, shortened, long_strings) ||
      !nlohmann::json::sax_parse(shortened, &reader) || !reader.is_object_reply)
    throw std::runtime_error(unreadable + unusable_reply_advice());
  if (!reader.found)
    throw std::runtime_error("OpenAI API の応答に、表示できる文章が含まれていませんでした。" +
                             unusable_reply_advice());
  for (const JsonStringPlace& place : long_strings) {
    if (place.ordinal == reader.found_ordinal) {
      decode_json_string_in_place(body, place.begin, place.end);
      return body;
    }
  }
  return std::move(reader.content);
}

bool is_retryable(const HttpResponse& response) {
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
  if (status == 429 && api_error_code(response.body) == INSUFFICIENT_QUOTA)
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

std::string create_chat_completion(const ChatClient& client, std::string_view model,
                                   const std::vector<ChatMessage>& messages) {
  HttpRequest request;
  request.method = "POST";
  request.url = client.base_url + "/chat/completions";
  request.headers = {"Authorization: Bearer " + client.api_key, "Content-Type: application/json",
                     "Accept: application/json"};
  request.body = chat_request_body(model, messages);
  request.timeout_ms = REQUEST_TIMEOUT_MS;
  request.connect_timeout_ms = CONNECT_TIMEOUT_MS;

  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  for (int retry = 0;; ++retry) {
    HttpResponse response = http_send(request);
    if (response.received && response.status >= 200 && response.status < 300) {
      std::string content = chat_reply_content(std::move(response.body));
      hide_key_in_place(content, client.api_key);
      return content;
    }
    if (is_model_refused(response))
      throw ModelRefusedError(api_error_message(response.body, client.api_key));
    if (retry >= MAX_RETRIES || !is_retryable(response))
      fail(response, client.api_key);
    double wait =
        retry_delay_seconds(retry, response, fraction(random_engine()), std::time(nullptr));
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
}

std::vector<std::string> list_offered_models(const ChatClient& client) {
  HttpRequest request;
  request.method = "GET";
  request.url = client.base_url + "/models";
  request.headers = {"Authorization: Bearer " + client.api_key, "Accept: application/json"};
  request.timeout_ms = MODEL_LIST_TIMEOUT_MS;
  request.connect_timeout_ms = CONNECT_TIMEOUT_MS;
  HttpResponse response = http_send(request);
  if (!response.received || response.status != 200)
    return {};
  std::vector<std::string> ids =
      offered_models(response.body, std::time(nullptr), MAX_OFFERED_MODELS);
  for (std::string& id : ids)
    id = hide_key(id, client.api_key);
  return ids;
}
