// Fuzz target: whether a failed answer refuses the model (is_model_refused in service_answer.h),
// read from a response's status and body by read_answer.
//
// Input: a byte that chooses the status (or no response), a byte that chooses a service's body to
// build, then a body, any bytes, which the built body also takes as a model's name or as words
// of a message. Properties: for any body,
// no response refuses nothing, a 404 refuses the model, a status other than 400 and 404 refuses
// it only with the code model_not_found, and a 400 refuses it for Groq's code, Mistral's type or
// words that the model cannot chat, never for words that speak of no model; each service's own
// refusal, whatever the model's name, refuses it at that service's status, and at another status
// only with the code model_not_found; and a 400 about something else (a tool not found, the
// messages, a wrong key) whose words never say "model" refuses nothing.
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "http_response_test.h"
#include "service_answer.h"
#include "text.h"

namespace {

const long STATUSES[] = {0, 200, 400, 401, 403, 404, 408, 409, 413, 422, 429, 500, 502, 503};

// The words of a 400 that says the model cannot chat, in any service's message.
const std::string_view NOT_CHAT_WORDS[] = {"does not support chat", "not a chat model",
                                           "only supported in v1/responses"};

// A service's refusal of a model: its status, the body before and after the name (as a JSON
// string's contents), and whether it carries the code model_not_found.
struct Refusal {
  const char* service;
  long status;
  const char* before;
  const char* after;
  bool is_code_not_found;
};

const Refusal REFUSALS[] = {
    {"OpenAI", 404, R"({"error":{"message":"The model `)",
     R"(` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
     true},
    {"OpenAI, not a chat model", 404,
     R"({"error":{"message":"This is not a chat model and thus not supported in the v1/chat/completions endpoint: )",
     R"(","type":"invalid_request_error"}})", false},
    {"OpenAI, Responses only", 404,
     R"({"error":{"message":"This model is only supported in v1/responses and not in v1/chat/completions: )",
     R"(","type":"invalid_request_error"}})", false},
    {"Groq, decommissioned", 400, R"({"error":{"message":"The model `)",
     R"(` has been decommissioned and is no longer supported.","type":"invalid_request_error","code":"model_decommissioned"}})",
     false},
    {"Groq, no chat", 400, R"({"error":{"message":"The model `)",
     R"(` does not support chat completions","type":"invalid_request_error"}})", false},
    {"OpenRouter", 400, R"({"error":{"message":")", R"( is not a valid model ID","code":400}})",
     false},
    {"DeepSeek", 400,
     R"({"error":{"message":"Model Not Exist","type":"invalid_request_error","param":")",
     R"(","code":"invalid_request_error"}})", false},
    {"Mistral", 400, R"({"object":"error","message":"Invalid model: )",
     R"(","type":"invalid_model","param":null,"code":"1500"})", false},
    {"Ollama", 404, R"({"error":{"message":"model \")",
     R"(\" not found, try pulling it first","type":"api_error","param":null,"code":null}})", false},
    {"Ollama, no chat", 400, R"({"error":{"message":"\")",
     R"(\" does not support chat","type":"api_error","param":null,"code":null}})", false},
    {"llama.cpp", 400, R"({"error":{"code":400,"message":"model not found","type":")", R"("}})",
     false},
    {"Gemini", 404, R"([{"error":{"code":404,"message":"models/)",
     R"( is not found for API version v1main, or is not supported for generateContent.","status":"NOT_FOUND"}}])",
     false},
};

// Failures of the request that are no refusal, with words that the name (without "model") goes
// into.
const Refusal OTHER_FAILURES[] = {
    {"a tool not found", 400, R"({"error":{"message":"Tool ')",
     R"(' not found.","type":"invalid_request_error"}})", false},
    {"a bad request", 400, R"({"error":{"message":"'messages' must contain at least one message: )",
     R"(","type":"invalid_request_error"}})", false},
    {"Gemini, a wrong key", 400,
     R"([{"error":{"code":400,"message":"API key not valid. Please pass a valid API key: )",
     R"(","status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}}])", false},
};

ServiceAnswer answer_of(long status, std::string body) {
  if (status != 0)
    return answer_with_body(std::move(body), status);
  HttpResponse response;
  response.body = std::move(body);
  return read_answer(std::move(response));
}

bool says_not_chat(const ServiceAnswer& answer) {
  const std::string lower = to_lower_ascii(answer.error_message);
  for (std::string_view words : NOT_CHAT_WORDS) {
    if (lower.find(words) != std::string::npos)
      return true;
  }
  return false;
}

void check_any_answer(const ServiceAnswer& answer, std::string_view body) {
  const bool refused = is_model_refused(answer);
  const long status = answer.response.status;
  const bool is_code_not_found = answer.error_code == "model_not_found";
  const char* wrong = nullptr;
  if (!answer.response.received) {
    if (refused)
      wrong = "no response refuses the model";
  } else if (status == 404) {
    if (!refused)
      wrong = "a 404 does not refuse the model";
  } else if (status != 400) {
    if (refused != is_code_not_found)
      wrong = is_code_not_found ? "model_not_found does not refuse the model"
                                : "a status other than 400 and 404 refuses the model";
  } else if (is_code_not_found || answer.error_code == "model_decommissioned" ||
             answer.error_type == "invalid_model" || says_not_chat(answer)) {
    if (!refused)
      wrong = "a 400 that refuses the model in a service's words is not a refusal";
  } else if (refused && to_lower_ascii(answer.error_message).find("model") == std::string::npos) {
    wrong = "a 400 whose words speak of no model refuses the model";
  }
  if (wrong != nullptr)
    fuzz_fail(wrong, std::to_string(status) + " " + escaped(body));
}

// The name as a JSON string's contents.
std::string json_contents(std::string_view name) {
  const std::string quoted = nlohmann::json(std::string(name))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// The text without "model" in any case of its letters, nor the words that the model cannot chat.
std::string without_model_words(std::string text) {
  for (bool changed = true; changed;) {
    changed = false;
    const std::string lower = to_lower_ascii(text);
    for (std::string_view words :
         {std::string_view("model"), std::string_view("does not support chat"),
          std::string_view("only supported in v1/responses")}) {
      if (std::size_t at = lower.find(words); at != std::string::npos) {
        text.erase(at, words.size());
        changed = true;
        break;
      }
    }
  }
  return text;
}

void check_built(const Refusal& shape, std::string_view name, long status, bool refused) {
  const std::string body = shape.before + json_contents(name) + shape.after;
  const ServiceAnswer answer = answer_of(status, body);
  check_any_answer(answer, body);
  if (is_model_refused(answer) != refused)
    fuzz_fail(std::string(shape.service) + " at " + std::to_string(status) +
                  (refused ? " does not refuse the model" : " refuses the model"),
              escaped(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const long status = STATUSES[data[0] % std::size(STATUSES)];
  const std::size_t shape = data[1] % (std::size(REFUSALS) + std::size(OTHER_FAILURES));
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  try {
    check_any_answer(answer_of(status, std::string(rest)), rest);
    if (shape >= std::size(REFUSALS)) {
      const Refusal& other = OTHER_FAILURES[shape - std::size(REFUSALS)];
      check_built(other, without_model_words(std::string(rest)), other.status, false);
      return 0;
    }
    const Refusal& refusal = REFUSALS[shape];
    check_built(refusal, rest, refusal.status, true);
    if (status != 0 && status != 400 && status != 404)
      check_built(refusal, rest, status, refusal.is_code_not_found);
  } catch (const std::bad_alloc&) {
  } catch (...) {
    fuzz_fail_for_exception("reading a failed answer");
  }
  return 0;
}
