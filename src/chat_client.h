// The client of OpenAI's Chat Completions API. It behaves like the official SDKs: base URL
// from OPENAI_BASE_URL, up to two retries with exponential back-off for failures that may
// pass, and a bound of 600 seconds on a request and 5 seconds on connecting.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"

struct ChatClient {
  std::string api_key;
  std::string base_url;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

// A client that authenticates with exactly this key.
ChatClient create_chat_client(const std::string& api_key);

// Creates a chat completion and returns the first choice's message content. Throws
// std::runtime_error with a Japanese message (never holding the key) when the request fails
// after its retries or the reply has no text.
std::string create_chat_completion(const ChatClient& client, std::string_view model,
                                   const std::vector<ChatMessage>& messages);

// The JSON request body: exactly `model` and `messages`. Invalid UTF-8 becomes U+FFFD.
std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages);

// The first choice's message content of a reply body; throws when there is none.
std::string chat_reply_content(const std::string& body);

// The API's own message from an error body (`error.message`, or `error` when it is a string),
// safe to show, shortened, and with the key replaced by "***". Empty when there is none.
std::string api_error_message(const std::string& response_body, const std::string& api_key);

// Whether a failed attempt is worth another try.
bool is_retryable(const HttpResponse& response);

// Seconds to wait before retry number `retry` (0 for the first), given the failed response,
// a random fraction in [0, 1) and the current time (for a Retry-After date).
double retry_delay_seconds(int retry, const HttpResponse& response, double random_fraction,
                           std::time_t now);
