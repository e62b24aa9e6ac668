// Tests of reading one answer of the service: which failures refuse the model, in each service's
// own shape, and what the messages take from every shape.
#include "service_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "http_response_test.h"

namespace {

// One failed response and what the program must read from it. `service` only labels the trace,
// `status` and `body` make the answer, and the last three fields are the results expected from it.
// `words` is compared whole with error_message, so it keeps the service's own capitals, and is
// empty where the body gives no message.
struct RefusalCase {
  const char* service;
  long status;
  std::string body;
  bool refused;
  bool not_chat;
  std::string words;
};

TEST(ServiceAnswer, RefusedModelsInEachServicesShape) {
  // The rows reach different branches of is_model_refused. A 404 refuses by its status alone, and
  // "No such model." by its code, as no row's words match it. DeepSeek's "Model Not Exist" is
  // lowered to "model not exist", which has both "model" and "not exist". "Tool 'lookup' not
  // found." has refusing words but no "model", so it stays a failed request. The 401 stops at the
  // status test, before its words are looked at.
  const RefusalCase cases[] = {
      {"OpenAI", 404,
       R"({"error":{"message":"The model `gpt-4` does not exist or you do not have access to it.",
           "type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       true, false, "The model `gpt-4` does not exist or you do not have access to it."},
      {"OpenAI, not a chat model", 404,
       R"({"error":{"message":"This is not a chat model and thus not supported in the v1/chat/completions endpoint. Did you mean to use v1/completions?","type":"invalid_request_error"}})",
       true, true,
       "This is not a chat model and thus not supported in the v1/chat/completions endpoint. "
       "Did you mean to use v1/completions?"},
      {"OpenRouter", 400, R"({"error":{"message":"gpt-4 is not a valid model ID","code":400}})",
       true, false, "gpt-4 is not a valid model ID"},
      {"DeepSeek", 400,
       R"({"error":{"message":"Model Not Exist","type":"invalid_request_error","param":null,
           "code":"invalid_request_error"}})",
       true, false, "Model Not Exist"},
      {"Mistral", 400,
       R"({"object":"error","message":"Invalid model: gpt-4","type":"invalid_model","param":null,
           "code":"1500"})",
       true, false, "Invalid model: gpt-4"},
      {"llama.cpp", 400,
       R"({"error":{"code":400,"message":"model not found","type":"invalid_request_error"}})", true,
       false, "model not found"},
      {"Groq, decommissioned", 400,
       R"({"error":{"message":"The model `gemma2-9b-it` has been decommissioned and is no longer supported.","type":"invalid_request_error","code":"model_decommissioned"}})",
       true, false, "The model `gemma2-9b-it` has been decommissioned and is no longer supported."},
      {"Groq, no chat", 400,
       R"({"error":{"message":"The model `playai-tts` does not support chat completions",
           "type":"invalid_request_error"}})",
       true, true, "The model `playai-tts` does not support chat completions"},
      {"Ollama, no chat", 400,
       R"({"error":{"message":"\"all-minilm:latest\" does not support chat","type":"api_error",
           "param":null,"code":null}})",
       true, true, "\"all-minilm:latest\" does not support chat"},
      {"Gemini", 404,
       R"([{"error":{"code":404,"message":"models/gpt-4 is not found for API version v1main, or is not supported for generateContent.","status":"NOT_FOUND"}}])",
       true, false,
       "models/gpt-4 is not found for API version v1main, or is not supported for "
       "generateContent."},
      {"model_not_found whatever the status", 400,
       R"({"error":{"message":"No such model.","code":"model_not_found"}})", true, false,
       "No such model."},
      // Other 400s are failures of the request, with the service's words.
      {"a bad request", 400,
       R"({"error":{"message":"'messages' must contain at least one message.",
           "type":"invalid_request_error"}})",
       false, false, "'messages' must contain at least one message."},
      {"a bad request whose words say not found of something else", 400,
       R"({"error":{"message":"Tool 'lookup' not found.","type":"invalid_request_error"}})", false,
       false, "Tool 'lookup' not found."},
      {"Gemini, a wrong key", 400,
       R"([{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",
           "status":"INVALID_ARGUMENT","details":[{"reason":"API_KEY_INVALID"}]}}])",
       false, false, "API key not valid. Please pass a valid API key."},
      {"the words alone at another status", 401,
       R"({"error":{"message":"model not found","code":401}})", false, false, "model not found"},
      {"no words", 400, "<html>Bad Request</html>", false, false, ""},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.service);
    // The body and status go in together because the refusal test needs both: "model not found"
    // refuses at 400 and not at 401.
    const ServiceAnswer answer = answer_with_body(c.body, c.status);
    EXPECT_EQ(is_model_refused(answer), c.refused);
    // This flag comes from the message alone, whatever the status or code. Ollama's "does not
    // support chat" never says "model", which is why is_model_refused tests the not-chat words
    // apart from that condition.
    EXPECT_EQ(is_not_chat_refusal(answer), c.not_chat);
    // The refusal tests search a lowered copy, so the message kept for display must come through
    // unchanged.
    EXPECT_EQ(answer.error_message, c.words);
  }
}

// is_readable tells an object from an array and says nothing of errors: the Gemini rows above are
// arrays too, and their messages are still read. A reply's text is expected in an object only.
TEST(ServiceAnswer, AnArrayIsNoReadableReply) {
  const ServiceAnswer answer = answer_with_body(R"([{"choices":[]}])");
  EXPECT_FALSE(answer.is_readable);
  // This tests that the optional holds nothing, which differs from holding an empty text.
  EXPECT_FALSE(answer.content);
  // The same empty `choices` without the array around it is readable, so the outer brackets alone
  // make the difference; readable does not mean that there is content.
  EXPECT_TRUE(answer_with_body(R"({"choices":[]})").is_readable);
}

}  // namespace
