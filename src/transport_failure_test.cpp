// Tests of the messages for transport failures that need no server: no host, no detail.
#include "transport_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpFailures, MessagesWithoutAHostOrDetail) {
  HttpResponse response;
  response.failure = HttpFailure::certificate;
  std::string message = transport_failure_message(response, "");
  EXPECT_TRUE(message.starts_with("接続先のサーバー証明書を検証できませんでした。"));
  EXPECT_NE(message.find("SSL_CERT_FILE"), std::string::npos);
  EXPECT_TRUE(message.ends_with("。"));
  EXPECT_EQ(message.find("詳細"), std::string::npos);

  // A time-out told only by the older flag is still a time-out.
  HttpResponse timed_out;
  timed_out.timed_out = true;
  EXPECT_NE(transport_failure_message(timed_out, "").find("時間内に届きませんでした"),
            std::string::npos);
}

}  // namespace
