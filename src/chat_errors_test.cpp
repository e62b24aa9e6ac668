// Tests of the messages for failed chat requests and of the refused-model check.
#include "chat_errors.h"
#include "text.h"

#include <gtest/gtest.h>

#include <string>

#include "http_response_test.h"

namespace {

TEST(ChatRefusal, ModelRefusedByStatusOrCode) {
  auto with_body = [](long status, const char* body) {
    HttpResponse response = status_response(status);
    response.body = body;
    return response;
  };
  HttpResponse no_response;
  EXPECT_TRUE(is_model_refused(with_body(404, "")));
  EXPECT_TRUE(is_model_refused(with_body(400, R"({"error":{"code":"model_not_found"}})")));
  EXPECT_TRUE(is_model_refused(with_body(503, R"({"error":{"code":"model_not_found"}})")));
  EXPECT_FALSE(is_model_refused(with_body(401, R"({"error":{"code":"invalid_api_key"}})")));
  EXPECT_FALSE(is_model_refused(with_body(400, R"({"error":"model_not_found"})")));
  EXPECT_FALSE(is_model_refused(no_response));
}

TEST(ChatMessages, ServiceWordsComeLastAsDetail) {
  EXPECT_EQ(with_detail("説明。", "The model does not exist."),
            "説明。\n詳細: The model does not exist.");
  EXPECT_EQ(with_detail("説明。", "モデルがありません。"), "説明。\n詳細: モデルがありません。");
  EXPECT_EQ(with_detail("説明。", ""), "説明。");
}

}  // namespace
