// Tests of the messages for failed requests (failure statuses, no response, unusable replies)
// and of the refused-model check, and how messages name the service.
#include "request_failures.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base_url.h"
#include "http_response_test.h"

namespace {

// The start-up's facts for a player whose home is /home/player, at this base URL.
StartupFacts at(const char* base_url) {
  return {"/home/player/.config/myapp", "/home/player/.config/myapp/.env", read_base_url(base_url)};
}

TEST(ChatRefusal, ModelRefusedByStatusOrCode) {
  EXPECT_TRUE(is_model_refused(answer_with_body("", 404)));
  EXPECT_TRUE(is_model_refused(answer_with_body(R"({"error":{"code":"model_not_found"}})", 400)));
  EXPECT_TRUE(is_model_refused(answer_with_body(R"({"error":{"code":"model_not_found"}})", 503)));
  EXPECT_FALSE(is_model_refused(answer_with_body(R"({"error":{"code":"invalid_api_key"}})", 401)));
  EXPECT_FALSE(is_model_refused(answer_with_body(R"({"error":"model_not_found"})", 400)));
  EXPECT_FALSE(is_model_refused(read_answer(HttpResponse{})));
}

TEST(ChatMessages, TheKeyInTheServiceWordsIsHiddenOnceRead) {
  // The key inside \u escapes is hidden too.
  EXPECT_EQ(
      api_error_message(
          answer_with_body(R"({"error":{"message":"Bad key \u0073k-proj-Abc123_def-456."}})", 400),
          "sk-proj-Abc123_def-456"),
      "Bad key ***.");
  // The service's words stay on the one 詳細 line, whatever line ends they hold.
  EXPECT_EQ(
      api_failure_message(
          answer_with_body(R"({"error":{"message":"Bad request.\nSee\r\nthe docs."}})", 400),
          at(DEFAULT_BASE_URL), ""),
      "OpenAIがリクエストを受け付けませんでした（状態コード 400）。\n"
      "同じリクエストは何度送っても受け付けられないので、待っても解決しません。\n"
      "モデルの設定（KLEVARIN_QUESTION_MODEL と KLEVARIN_GRADING_MODEL）を確認してください。\n"
      "詳細: Bad request. See the docs.");
}

// Each status message for a response with this status and body, under a base URL.
std::vector<std::string> status_messages(const char* base_url) {
  const StartupFacts facts = at(base_url);
  std::vector<std::string> messages;
  for (long status : {401L, 403L, 429L, 400L, 422L, 500L, 503L, 302L}) {
    HttpResponse response = status_response(status);
    response.body = R"({"error":{"message":"Words of the service."}})";
    messages.push_back(api_failure_message(read_answer(response), facts, "sk-proj-Abc123_def-456"));
  }
  HttpResponse quota = status_response(429);
  quota.body = R"({"error":{"message":"Quota.","code":"insufficient_quota"}})";
  messages.push_back(api_failure_message(read_answer(quota), facts, "sk-proj-Abc123_def-456"));
  messages.push_back(unreadable_reply_message(facts, "sk-proj-Abc123_def-456"));
  messages.push_back(reply_without_text_message(facts, "sk-proj-Abc123_def-456"));
  return messages;
}

TEST(ChatMessages, NameTheServiceInUse) {
  for (const std::string& message : status_messages("http://localhost:11434/v1")) {
    SCOPED_TRACE(message);
    EXPECT_TRUE(message.starts_with("接続先のサービス（localhost:11434）") ||
                message.starts_with("短い時間にリクエストが多すぎたため、接続先のサービス（"
                                    "localhost:11434）"));
    EXPECT_EQ(message.find("OpenAI API"), std::string::npos);
    EXPECT_EQ(message.find("OpenAIの"), std::string::npos);
  }
  for (const char* openai : {DEFAULT_BASE_URL, "https://api.openai.com./v1"}) {
    for (const std::string& message : status_messages(openai)) {
      SCOPED_TRACE(message);
      EXPECT_NE(message.find("OpenAI"), std::string::npos);
      EXPECT_EQ(message.find("接続先のサービス"), std::string::npos);
    }
  }
}

// Only a base URL that the player named is advice to check; OpenAI's own is not.
TEST(ChatMessages, AnUnusableReplyAdvisesCheckingANamedBaseUrl) {
  const ServiceAnswer redirect = read_answer(status_response(302));
  for (const char* base_url : {DEFAULT_BASE_URL, "https://gateway.example/v1"}) {
    SCOPED_TRACE(base_url);
    const bool is_named = base_url != std::string_view(DEFAULT_BASE_URL);
    for (const std::string& message :
         {unreadable_reply_message(at(base_url), ""), reply_without_text_message(at(base_url), ""),
          api_failure_message(redirect, at(base_url), "")}) {
      EXPECT_EQ(message.find("OPENAI_BASE_URL で指定した接続先") != std::string::npos, is_named)
          << message;
    }
  }
}

TEST(ChatMessages, ShortLinesWithTheServiceWordsLast) {
  for (const std::string& message : status_messages("http://localhost:11434/v1")) {
    SCOPED_TRACE(message);
    std::size_t start = 0;
    std::size_t lines = 0;
    for (std::size_t end = 0; end != std::string::npos; start = end + 1, ++lines) {
      end = message.find('\n', start);
      std::string line = message.substr(start, end == std::string::npos ? end : end - start);
      EXPECT_LE(line.size(), 300u) << line;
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
  for (std::size_t i = 0; i < local.size(); ++i) {
    SCOPED_TRACE(local[i]);
    const bool is_server_error = local[i].find("（状態コード 5") != std::string::npos;
    EXPECT_EQ(local[i].find("ウィンドウかログを見て") != std::string::npos, is_server_error);
    if (is_server_error) {
      EXPECT_EQ(local[i].find("しばらくしてから"), std::string::npos);
    }
    EXPECT_EQ(remote[i].find("ウィンドウかログ"), std::string::npos);
  }
  EXPECT_EQ(local[5],
            "接続先のサービス（127.0.0.1:8080）でエラーが起きました（状態コード 500）。\n"
            "接続先のサービス（127.0.0.1:8080）は、このコンピューター上で動いているサーバーです。\n"
            "そのサーバーのウィンドウかログを見て、動いているか、使うモデルがダウンロードされて"
            "読み込まれているかを確認してください。\n"
            "確認してから、klevarin をもう一度起動してください。\n"
            "詳細: Words of the service.");
}

TEST(ChatMessages, RefusedKeyTellsHowToReplaceIt) {
  HttpResponse response = status_response(401);
  response.body = R"({"error":{"message":"Incorrect API key provided: sk-proj-Abc123_def-456."}})";
  EXPECT_EQ(
      api_failure_message(read_answer(response), at("http://127.0.0.1:8080/v1"),
                          "sk-proj-Abc123_def-456"),
      "接続先のサービス（127.0.0.1:8080）がAPIキーを受け付けませんでした（状態コード 401）。\n"
      "キーが無効になったか、取り消された可能性があります。\n"
      "キーを替えるには、設定ファイル /home/player/.config/myapp/.env の OPENAI_API_KEY の行を"
      "新しいキーに書き換えてください。\n"
      "または、その行を消してから klevarin をもう一度起動して、新しいキーを入力してください。\n"
      "環境変数 OPENAI_API_KEY が設定されている場合は、設定ファイルよりそちらが優先されるので、"
      "環境変数のほうを新しいキーに替えてください。\n"
      "詳細: Incorrect API key provided: ***.");
}

// A service elsewhere, named in OPENAI_BASE_URL.
const StartupFacts REMOTE = at("https://api.example.com/v1");

TEST(HttpFailures, MessagesWithoutAHostOrDetail) {
  HttpResponse response;
  response.failure = HttpFailure::certificate;
  std::string message = transport_failure_message(response, REMOTE, "");
  EXPECT_TRUE(message.starts_with("接続先のサーバー証明書を検証できませんでした。"));
  EXPECT_NE(message.find("SSL_CERT_FILE"), std::string::npos);
  EXPECT_TRUE(message.ends_with("。"));
  EXPECT_EQ(message.find("詳細"), std::string::npos);
}

// Every kind has words of its own, in short sentences, with libcurl's last.
TEST(HttpFailures, EachKindHasItsOwnMessageInShortLines) {
  const HttpFailure kinds[] = {
      HttpFailure::resolve,
      HttpFailure::connect,
      HttpFailure::certificate_host,
      HttpFailure::certificate_expired,
      HttpFailure::certificate_unreadable,
      HttpFailure::certificate,
      HttpFailure::tls,
      HttpFailure::proxy,
      HttpFailure::proxy_auth,
      HttpFailure::dropped,
      HttpFailure::timeout,
      HttpFailure::too_large,
      HttpFailure::other,
  };
  std::set<std::string> messages;
  for (HttpFailure kind : kinds) {
    HttpResponse response;
    response.failure = kind;
    response.host = "api.example.com";
    response.error = "what libcurl said";
    std::string message = transport_failure_message(response, REMOTE, "");
    SCOPED_TRACE(message);
    messages.insert(message);
    std::istringstream lines(message);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
      EXPECT_TRUE(line.ends_with("。") || line == "詳細: what libcurl said") << line;
    EXPECT_GE(count, 2);
    EXPECT_EQ(message.find("お試しください"), std::string::npos);
    EXPECT_EQ(message.find("ディレクトリ"), std::string::npos);
  }
  EXPECT_EQ(messages.size(), std::size(kinds));
}

// At the key check the prompt follows the message: the advice is to enter the key again, not to
// start the program again.
TEST(HttpFailures, OnlyAnEndingProgramIsToBeStartedAgain) {
  for (HttpFailure kind : {HttpFailure::dropped, HttpFailure::timeout, HttpFailure::too_large}) {
    HttpResponse response;
    response.failure = kind;
    response.host = "api.example.com";
    response.error = "what libcurl said";
    const std::string ending = transport_failure_message(response, REMOTE, "");
    const std::string going_on = transport_failure_message(response, REMOTE, "", false);
    SCOPED_TRACE(going_on);
    EXPECT_NE(ending.find("klevarin をもう一度起動"), std::string::npos);
    EXPECT_EQ(going_on.find("起動"), std::string::npos);
    EXPECT_NE(going_on.find("\nしばらくしてから、もう一度APIキーを入力してください。"),
              std::string::npos);
  }
}

// A server on this machine is looked at, not waited for and not blamed on the network; a
// remote one still is.
TEST(HttpFailures, AServerOnThisMachineIsToBeLookedAt) {
  for (HttpFailure kind : {HttpFailure::connect, HttpFailure::dropped, HttpFailure::timeout}) {
    HttpResponse response;
    response.failure = kind;
    response.host = "127.0.0.1";
    for (const char* base_url : {"http://127.0.0.1:8080/v1", "http://localhost:11434/v1",
                                 "https://[::1]/v1", "https://api.example.com/v1"}) {
      const bool is_local = !std::string_view(base_url).starts_with("https://api.");
      const std::string ending = transport_failure_message(response, at(base_url), "");
      const std::string going_on = transport_failure_message(response, at(base_url), "", false);
      SCOPED_TRACE(ending);
      EXPECT_EQ(ending.find("このコンピューター上で動いているサーバーです。\nそのサーバーの"
                            "ウィンドウかログを見て") != std::string::npos,
                is_local);
      if (is_local) {
        EXPECT_EQ(ending.find("しばらくしてから"), std::string::npos);
        EXPECT_EQ(ending.find("ネットワーク"), std::string::npos);
        EXPECT_NE(going_on.find("\n確認してから、もう一度APIキーを入力してください。"),
                  std::string::npos);
      }
      EXPECT_EQ(going_on.find("起動"), std::string::npos);
    }
  }
}

// A key pasted into the base URL's host is hidden in the host, the address and the detail.
TEST(HttpFailures, KeyInTheHostIsHidden) {
  const std::string key = "sk-proj-Abc123_def-456";
  HttpResponse response;
  response.failure = HttpFailure::connect;
  response.host = key + ".example";
  response.error = "Failed to connect to " + key + ".example port 443";
  for (bool refused : {false, true}) {
    response.refused_address = refused ? key : "";
    std::string message = transport_failure_message(response, REMOTE, key);
    EXPECT_EQ(message.find(key), std::string::npos) << message;
    EXPECT_NE(message.find("「***.example」"), std::string::npos) << message;
  }
}

struct ServiceCase {
  const char* url;
  const char* name;
  const char* api_key = "";
};

TEST(ServiceName, OpenAIOnlyOnItsOwnHost) {
  const ServiceCase cases[] = {
      {"https://api.openai.com/v1", "OpenAI"},
      {"HTTPS://API.OpenAI.com:443/v1/", "OpenAI"},
      // The same host as the key's form goes by, written as an absolute name.
      {"https://api.openai.com./v1", "OpenAI"},
      {"http://localhost:11434/v1", "接続先のサービス（localhost:11434）"},
      {"http://127.0.0.1/v1", "接続先のサービス（127.0.0.1）"},
      {"http://[::1]:8000/v1", "接続先のサービス（[::1]:8000）"},
      {"https://openai.example.com/v1", "接続先のサービス（openai.example.com）"},
      {"https://api.openai.com.example.org/v1", "接続先のサービス（api.openai.com.example.org）"},
      // A user name and password stay unshown.
      {"https://user:secret@gateway.example:8443/v1", "接続先のサービス（gateway.example:8443）"},
      {"https://a@b@api.openai.com/v1", "接続先のサービス"},
      {"not a url", "接続先のサービス"},
      // A key that is part of the host is hidden, as in the transport failures' messages.
      {"https://sk-Ab12.gateway.example/v1", "接続先のサービス（***.gateway.example）", "sk-Ab12"},
      {"https://gw.example:8443/v1", "接続先のサービス（gw.example:8443）", "sk-Ab12"},
      {"https://api.openai.com/v1", "OpenAI", "api"},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.url);
    const BaseUrl base_url = read_base_url(c.url);
    EXPECT_EQ(service_name(base_url, c.api_key), c.name);
    EXPECT_EQ(base_url.profile->is_named_in_messages, c.name == std::string_view("OpenAI"));
  }
}

}  // namespace
