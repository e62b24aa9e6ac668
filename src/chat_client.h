// The client of OpenAI's Chat Completions API. It behaves like the official SDKs: base URL from
// OPENAI_BASE_URL (read once at start), up to two retries with exponential back-off for failures
// that may pass, and a bound of 600 seconds on a request and 5 seconds on connecting.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"
#include "service_answer.h"
#include "startup_facts.h"

struct ChatClient {
  std::string api_key;
  StartupFacts facts;
  // How long a streamed reply may bring no event before it counts as timed out.
  long stream_stall_ms = 0;
};

// A message of a chat request. Its content is its parts joined, so that the caller need not
// hold the joined text while the request waits for its reply.
struct ChatMessage {
  std::string_view role;
  std::vector<std::string_view> content;
};

// A client that authenticates with exactly this key at the start-up's base URL, and names the
// service and the settings file in its messages as the start-up worked them out. The stall
// bound on streamed replies is KLEVARIN_STREAM_STALL_SECONDS (1 to 600) or 180 seconds.
ChatClient create_chat_client(const std::string& api_key, const StartupFacts& facts);

// Thrown when the service refuses a request's model because it does not offer it, or offers it
// but not for chat (is_not_chat). The caller knows what the model was for and which setting chose
// it, so it writes the player's message. what() is the service's own message, safe to show; it
// may be empty.
struct ModelRefusedError : std::runtime_error {
  ModelRefusedError(const std::string& words, bool is_not_chat)
      : std::runtime_error(words), is_not_chat(is_not_chat) {}
  bool is_not_chat;
};

// Where the text of a reply asked for as a stream goes while it arrives.
struct ReplyStream {
  // The next piece of the text, as the service wrote it (the key not hidden yet).
  std::function<void(std::string_view text)> add;
  // The text given so far came to nothing (the reply was cut off, or the try failed) and the
  // next try's text starts from the beginning; true when some of it was on screen.
  std::function<bool()> restart;
};

// Creates a chat completion and returns the first choice's message content as the service wrote
// it, the key not hidden yet (the reply's stages in streamed_text.h hide it). Throws
// ModelRefusedError when the model is refused (never retried), and
// std::runtime_error with a Japanese message (never holding the key) when the request fails
// after its retries or the reply has no text. The waiting label, if any, says on a terminal
// what the program waits for while the service writes (see waiting_line.h).
//
// With a stream, the reply is asked for as one ("stream": true) and its text goes to it as it
// arrives, none of it returned; a server that sends the reply whole gives it in one piece. A stream
// cut off, or holding an error or no text, fails as the same reply sent whole would, unless some of
// its text was on screen: then the request is tried again while retries are left.
std::string create_chat_completion(const ChatClient& client, std::string_view model,
                                   const std::vector<ChatMessage>& messages,
                                   const char* waiting_label = nullptr,
                                   const ReplyStream* stream = nullptr);

// The first choice's message content of a successful answer, moved out; throws when there is
// none. Invalid UTF-8 and lone surrogate escapes in the body are read as U+FFFD. The message
// names the client's service with its key hidden.
std::string chat_reply_content(ServiceAnswer answer, const ChatClient& client);

// The JSON request body, made a piece at a time while it is sent: held whole, a long text of
// invalid UTF-8 would be there three times over beside the text itself. It is exactly `model`
// and `messages`, in that order, as nlohmann::json writes them, then `"stream":true` when the
// reply is asked for as a stream; invalid UTF-8 becomes U+FFFD. It refers to the messages'
// texts, which must outlive it.
struct ChatRequestBody {
  // The JSON text before each message's content, and the one after the last.
  std::vector<std::string> frames;
  const std::vector<ChatMessage>* messages = nullptr;
  // Where the making stands: frames and contents in turn (frame i is part 2i, content i part
  // 2i + 1), the bytes of the present content made, and the bytes made but not written yet.
  std::size_t part = 0;
  std::size_t content_offset = 0;
  std::string made;
  std::size_t made_start = 0;
};

// The most bytes of a content written as one piece.
inline constexpr std::size_t CHAT_BODY_PIECE_BYTES = 64 * 1024;

ChatRequestBody chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                                  bool is_streamed = false);

// The body's length in bytes, worked out by making it once.
std::size_t chat_body_size(ChatRequestBody body);

// Writes the body's next bytes, at most `room` of them, into `into` and returns how many: from
// the start again when offset is 0, and otherwise from where the last write ended (offset).
std::size_t write_chat_body(ChatRequestBody& body, std::size_t offset, char* into,
                            std::size_t room);

// What the service's model list is asked for: the key check (one try within 5 seconds, deciding
// on the status line: a success's body is not waited for, a refusal's is read) or the model
// choice (the body kept, each try within 10 seconds, tried again as a chat request is:
// is_retryable, retry_delay_seconds).
enum class ModelListUse { key_check, model_choice };

// GET <base>/models with the key: the one request for the service's model list. The key check
// asks the path its profile names (OpenRouter lists its models for any key: GET <base>/key).
ServiceAnswer request_model_list(const BaseUrl& base_url, std::string_view api_key,
                                 ModelListUse use);

// Whether a failed attempt is worth another try. A reply that passed its size bound is not,
// nor an exhausted quota (429 with `insufficient_quota`), which waiting does not mend.
bool is_retryable(const ServiceAnswer& answer);

// Seconds to wait before retry number `retry` (0 for the first), given the failed response,
// a random fraction in [0, 1) and the current time (for a Retry-After date).
double retry_delay_seconds(int retry, const HttpResponse& response, double random_fraction,
                           std::time_t now);
