// Tests of the messages for failed chat requests and of the refused-model check.
#include "chat_errors.h"
#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_response_test.h"
#include "scoped_env_test.h"

namespace {

// Covers both ways to a refusal, by status and by code, and the near misses: another code, the
// right word in the wrong place, and no response at all.
TEST(ChatRefusal, ModelRefusedByStatusOrCode) {
  auto with_body = [](long status, const char* body) {
    HttpResponse response = status_response(status);
    response.body = body;
    return response;
  };
  // A default response has not been received, so is_model_refused answers false before it looks at
  // status or body.
  HttpResponse no_response;
  EXPECT_TRUE(is_model_refused(with_body(404, "")));
  EXPECT_TRUE(is_model_refused(with_body(400, R"({"error":{"code":"model_not_found"}})")));
  // The code counts even with a server error status, which alone would not mean a refused model.
  EXPECT_TRUE(is_model_refused(with_body(503, R"({"error":{"code":"model_not_found"}})")));
  EXPECT_FALSE(is_model_refused(with_body(401, R"({"error":{"code":"invalid_api_key"}})")));
  // Here `error` is a plain string, which is a message and not a code, so the same word does not
  // count.
  EXPECT_FALSE(is_model_refused(with_body(400, R"({"error":"model_not_found"})")));
  EXPECT_FALSE(is_model_refused(no_response));
}

TEST(ChatMessages, TheKeyInTheServiceWordsIsHiddenOnceRead) {
  // The key inside \u escapes is hidden too.
  EXPECT_EQ(api_error_message(R"({"error":{"message":"Bad key \u0073k-proj-Abc123_def-456."}})",
                              "sk-proj-Abc123_def-456"),
            "Bad key ***.");
}

// Each status message for a response with this status and body, under a base URL.
std::vector<std::string> status_messages(const char* base_url) {
  // Set before the first message is built, because the message functions read the variable when
  // they are called. A null pointer stands for a variable that is not set.
  ScopedEnv base("OPENAI_BASE_URL", base_url);
  std::vector<std::string> messages;
  // The order is relied on: the message for 500 is at index 5. After these eight come the
  // exhausted quota and the two messages for unusable replies, eleven in all.
  for (long status : {401L, 403L, 429L, 400L, 422L, 500L, 503L, 302L}) {
    HttpResponse response = status_response(status);
    response.body = R"({"error":{"message":"Words of the service."}})";
    messages.push_back(api_failure_message(response, "sk-proj-Abc123_def-456"));
  }
  HttpResponse quota = status_response(429);
  quota.body = R"({"error":{"message":"Quota.","code":"insufficient_quota"}})";
  messages.push_back(api_failure_message(quota, "sk-proj-Abc123_def-456"));
  messages.push_back(unreadable_reply_message("sk-proj-Abc123_def-456"));
  messages.push_back(reply_without_text_message("sk-proj-Abc123_def-456"));
  return messages;
}

TEST(ChatMessages, NameTheServiceInUse) {
  for (const std::string& message : status_messages("http://localhost:11434/v1")) {
    SCOPED_TRACE(message);
    // Two openings are allowed because the rate limit message names the service in the middle of
    // its first sentence.
    EXPECT_TRUE(message.starts_with("接続先のサービス（localhost:11434）") ||
                message.starts_with("短い時間にリクエストが多すぎたため、接続先のサービス（"
                                    "localhost:11434）"));
    // The bare word "OpenAI" cannot be forbidden, since the advice for another address speaks of
    // an OpenAI-compatible service. So two phrases that would name OpenAI as the service are
    // looked for.
    EXPECT_EQ(message.find("OpenAI API"), std::string::npos);
    EXPECT_EQ(message.find("OpenAIの"), std::string::npos);
  }
  // No base URL and the default one written out must read the same. The cast gives both list
  // elements one type, without which the loop's list could not be deduced.
  for (const char* openai : {static_cast<const char*>(nullptr), "https://api.openai.com/v1"}) {
    for (const std::string& message : status_messages(openai)) {
      SCOPED_TRACE(message);
      EXPECT_NE(message.find("OpenAI"), std::string::npos);
      EXPECT_EQ(message.find("接続先のサービス"), std::string::npos);
    }
  }
}

// Splits each message into lines. An empty line fails too, as it has neither the closing mark nor
// the detail label.
TEST(ChatMessages, ShortLinesWithTheServiceWordsLast) {
  for (const std::string& message : status_messages("http://localhost:11434/v1")) {
    SCOPED_TRACE(message);
    std::size_t start = 0;
    std::size_t lines = 0;
    // `end` starts at 0 just to enter the loop. The last line has no newline, so find gives npos;
    // that line is still checked and counted before the condition ends the loop. For "a\nb" the
    // lines are "a" and "b" and the count is 2.
    for (std::size_t end = 0; end != std::string::npos; start = end + 1, ++lines) {
      end = message.find('\n', start);
      std::string line = message.substr(start, end == std::string::npos ? end : end - start);
      // The limit is in bytes, which is about 100 Japanese characters.
      EXPECT_LE(line.size(), 300u) << line;
      // The detail line is exempt because its words are the service's and end as the service
      // likes, here with an ASCII full stop.
      EXPECT_TRUE(line.ends_with("。") || line.starts_with("詳細: ")) << line;
    }
    EXPECT_GE(lines, 2u);
    // Advice to wait tells the player to start again: the program has ended.
    EXPECT_EQ(message.find("もう一度お試しください"), std::string::npos);
  }
}

// A server error on this machine is the player's own server to look at, not to wait for.
TEST(ChatMessages, ServerErrorsOnThisMachineAdviseLookingAtIt) {
  const std::vector<std::string> local = status_messages("http://127.0.0.1:8080/v1");
  const std::vector<std::string> remote = status_messages("https://api.example.com/v1");
  // Both lists are built in the same order, so index i is the same failure for the local and the
  // remote service.
  for (std::size_t i = 0; i < local.size(); ++i) {
    SCOPED_TRACE(local[i]);
    // Matches the 5 that opens the status code, so it picks 500 and 503. The messages for unusable
    // replies carry no status and do not match.
    const bool is_server_error = local[i].find("（状態コード 5") != std::string::npos;
    // Comparing the two truths checks both directions: server errors give the advice to look at
    // the server, and other failures do not.
    EXPECT_EQ(local[i].find("ウィンドウかログを見て") != std::string::npos, is_server_error);
    if (is_server_error) {
      EXPECT_EQ(local[i].find("しばらくしてから"), std::string::npos);
    }
    EXPECT_EQ(remote[i].find("ウィンドウかログ"), std::string::npos);
  }
  // Index 5 is the 500 in status_messages. The full text pins the order of the lines: what
  // happened, where the server runs, what to look at, then the service's words.
  EXPECT_EQ(local[5],
            "接続先のサービス（127.0.0.1:8080）でエラーが起きました（状態コード 500）。\n"
            "接続先のサービス（127.0.0.1:8080）は、このコンピューター上で動いているサーバーです。\n"
            "そのサーバーのウィンドウかログを見て、動いているか、使うモデルがダウンロードされて"
            "読み込まれているかを確認してください。\n"
            "確認してから、klevarin をもう一度起動してください。\n"
            "詳細: Words of the service.");
}

TEST(ChatMessages, RefusedKeyTellsHowToReplaceIt) {
  ScopedEnv base("OPENAI_BASE_URL", "http://127.0.0.1:8080/v1");
  // The message shows the settings file with the home directory filled in, so HOME is fixed to
  // make the path the same on any machine.
  ScopedEnv home("HOME", "/home/player");
  HttpResponse response = status_response(401);
  // The service repeats the key in its own words, which the last line of the expected text must
  // show as ***.
  response.body = R"({"error":{"message":"Incorrect API key provided: sk-proj-Abc123_def-456."}})";
  EXPECT_EQ(api_failure_message(response, "sk-proj-Abc123_def-456"),
            "接続先のサービス（127.0.0.1:8080）がAPIキーを受け付けませんでした（状態コード 401）。\n"
            "キーが無効になったか、取り消された可能性があります。\n"
            "キーを替えるには、設定ファイル /home/player/.config/myapp/.env の OPENAI_API_KEY の行を"
            "新しいキーに書き換えてください。\n"
            "または、その行を消してから klevarin をもう一度起動して、新しいキーを入力してください。\n"
            "環境変数 OPENAI_API_KEY が設定されている場合は、設定ファイルよりそちらが優先されるので、"
            "環境変数のほうを新しいキーに替えてください。\n"
            "詳細: Incorrect API key provided: ***.");
}

}  // namespace
