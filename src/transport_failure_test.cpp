// Tests of the messages for transport failures that need no server: no host, no detail.
#include "transport_failure.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "scoped_env_test.h"

namespace {

TEST(HttpFailures, MessagesWithoutAHostOrDetail) {
  HttpResponse response;
  response.failure = HttpFailure::certificate;
  std::string message = transport_failure_message(response, "");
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
      HttpFailure::certificate_untrusted,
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
    std::string message = transport_failure_message(response, "");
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
    const std::string ending = transport_failure_message(response, "");
    const std::string going_on = transport_failure_message(response, "", false);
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
      ScopedEnv base("OPENAI_BASE_URL", base_url);
      const bool is_local = !std::string_view(base_url).starts_with("https://api.");
      const std::string ending = transport_failure_message(response, "");
      const std::string going_on = transport_failure_message(response, "", false);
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
    std::string message = transport_failure_message(response, key);
    EXPECT_EQ(message.find(key), std::string::npos) << message;
    EXPECT_NE(message.find("「***.example」"), std::string::npos) << message;
  }
}

}  // namespace
