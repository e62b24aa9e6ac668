// Tests of the file-system helpers' error texts.
#include "file_errors.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ErrorReasonTest, EveryErrorIsExplainedInJapaneseSentences) {
  for (int error_number = 1; error_number < 134; ++error_number) {
    SCOPED_TRACE(error_number);
    std::string reason = error_reason(error_number);
    EXPECT_TRUE(reason.ends_with("。")) << reason;
    // The system's own wording is English.
    EXPECT_EQ(reason.find(std::strerror(error_number)), std::string::npos) << reason;
    EXPECT_EQ(reason.find(':'), std::string::npos) << reason;
  }
  EXPECT_EQ(error_reason(EXDEV),
            "予期しない理由で失敗しました（エラー番号 18、EXDEV）。\nファイルとフォルダの状態を"
            "確認してください。");
}

}  // namespace
