#include "chat_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base_url.h"
#include "random.h"
#include "text.h"

namespace {

const int MAX_RETRIES = 2;
const long REQUEST_TIMEOUT_MS = 600 * 1000;
const long CONNECT_TIMEOUT_MS = 5 * 1000;
const double INITIAL_RETRY_DELAY = 0.5;
const double MAX_RETRY_DELAY = 8.0;
const double MAX_SERVER_RETRY_DELAY = 60.0;
const std::size_t MAX_SHOWN_API_MESSAGE = 400;

// A number of seconds from a header value, when the whole value is a number.
bool parse_seconds(const std::string& text, double* seconds) {
  if (text.empty())
    return false;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value))
    return false;
  *seconds = value;
  return true;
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
  std::time_t date = curl_getdate(after->second.c_str(), nullptr);
  if (date == -1)
    return false;
  *seconds = static_cast<double>(date - now);
  return true;
}

}  // namespace

std::string api_error_message(const std::string& response_body, const std::string& api_key) {
  nlohmann::json body = nlohmann::json::parse(response_body, nullptr, false);
  std::string message;
  if (body.is_object() && body.contains("error")) {
    const nlohmann::json& error = body["error"];
    if (error.is_object() && error.contains("message") && error["message"].is_string())
      message = error["message"].get<std::string>();
    else if (error.is_string())
      message = error.get<std::string>();
  }
  if (!api_key.empty()) {
    for (std::size_t at = message.find(api_key); at != std::string::npos;
         at = message.find(api_key, at))
      message.replace(at, api_key.size(), "***");
  }
  message = strip(display_text(message));
  if (message.size() > MAX_SHOWN_API_MESSAGE) {
    std::size_t cut = MAX_SHOWN_API_MESSAGE;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
      --cut;
    message = message.substr(0, cut) + "…";
  }
  return message;
}

namespace {

std::string advice_for_status(long status) {
  if (status == 401)
    return "APIキーが正しいか、無効になっていないか確認してください。";
  if (status == 403)
    return "このAPIキーでモデルを利用できるか（権限・地域）を確認してください。";
  if (status == 404)
    return "モデル名と OPENAI_BASE_URL の設定を確認してください。";
  if (status == 429)
    return "利用上限（クォータ）かレート制限に達しました。しばらく待つか、OpenAI "
           "の利用状況と請求設定を確認してください。";
  if (status >= 500)
    return "サービス側の障害の可能性があります。しばらくしてからもう一度お試しください。";
  return "しばらくしてからもう一度お試しください。";
}

[[noreturn]] void fail(const HttpResponse& response, const std::string& api_key) {
  if (!response.received)
    throw std::runtime_error(transport_failure_message(response));
  std::string message = "OpenAI API がエラーを返しました（HTTP " + std::to_string(response.status);
  std::string detail = api_error_message(response.body, api_key);
  if (!detail.empty())
    message += ": " + detail;
  throw std::runtime_error(message + "）。" + advice_for_status(response.status));
}

}  // namespace

ChatClient create_chat_client(const std::string& api_key) {
  return ChatClient{api_key, api_base_url()};
}

std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages) {
  nlohmann::ordered_json body;
  body["model"] = model;
  body["messages"] = nlohmann::ordered_json::array();
  for (const ChatMessage& message : messages)
    body["messages"].push_back({{"role", message.role}, {"content", message.content}});
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string chat_reply_content(const std::string& body) {
  const char* unreadable = "OpenAI API の応答を読み取れませんでした（";
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object())
    throw std::runtime_error(std::string(unreadable) + "JSON ではありません）。");
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty())
    throw std::runtime_error(std::string(unreadable) + "回答の候補がありません）。");
  const nlohmann::json& first = (*choices)[0];
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object() ||
      !first["message"].contains("content") || !first["message"]["content"].is_string())
    throw std::runtime_error(std::string(unreadable) + "回答のテキストがありません）。");
  return first["message"]["content"].get<std::string>();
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
    return true;
  long status = response.status;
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
    if (response.received && response.status >= 200 && response.status < 300)
      return chat_reply_content(response.body);
    if (retry >= MAX_RETRIES || !is_retryable(response))
      fail(response, client.api_key);
    double wait =
        retry_delay_seconds(retry, response, fraction(random_engine()), std::time(nullptr));
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
}
