// Tests of quiz play's pieces: the grading verdict, score remarks, model settings, failure reports.
#include "main2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "scoped_env_test.h"

namespace {

struct GradingCase {
  std::string reply;
  bool correct;
};

TEST(Grading, OnlyAFirstLineOfExactlyTheMarkerCounts) {
  const GradingCase cases[] = {
      {"--正--\n正解です。", true},
      {"--正--", true},
      {"  --正--  \n説明", true},
      {"\u3000--正--\u3000\n説明", true},
      {"\n\n--正--\n説明", true},  // leading empty lines are stripped away
      {"--正--\r\n説明", true},
      {"--正--\r説明", true},
      {"--正--\v説明", true},
      {"--正--\f説明", true},
      {"--正--\x1c説明", true},
      {"--正--\x1d説明", true},
      {"--正--\x1e説明", true},
      {"--正--\u0085説明", true},
      {"--正--\u2028説明", true},
      {"--正--\u2029説明", true},
      {"--正--。\n説明", false},
      {"答え: --正--\n説明", false},
      {"--誤--\n説明", false},
      {"－－正－－\n説明", false},  // full-width hyphens
      {"——正——\n説明", false},      // long dashes
      {"‐‐正‐‐\n説明", false},
      {"--正-- です\n説明", false},
      {"説明です。\n--正--", false},  // marker on the second line
      {"", false},
      {"   ", false},
      {"--正--\u200b\n説明", false},  // zero-width space is not white space
  };
  for (const GradingCase& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(is_correct_grading(c.reply), c.correct);
  }
}

TEST(Score, RemarkForEachCount) {
  const char* const perfect =
      "すごい！満点だよ！"
      "この調子でどんどん進もう！🦊✨";
  const char* const close = "よく頑張ったね！あと少しで満点だったよ！🍂";
  const char* const some = "うんうん、挑戦することが大事！次はもっといける！🌱";
  const char* const none = "最初の一歩は踏み出した！次はきっと正解できるよ！🔥";
  const char* const expected[] = {none, some, some, close, close, perfect};
  for (int count = 0; count <= num_questions; ++count) {
    SCOPED_TRACE(count);
    EXPECT_STREQ(score_remark(count), expected[count]);
  }
}

TEST(Models, SettingOrDefault) {
  const ModelRole role = {"問題を作るモデル", "KLEVARIN_TEST_MODEL_SETTING", "gpt-4", ""};
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv setting(role.setting, unset);
    EXPECT_EQ(model_name(role), "gpt-4");
  }
  ScopedEnv setting(role.setting, " llama3.1:8b ");
  EXPECT_EQ(model_name(role), " llama3.1:8b ");  // exactly as given
}

// Runs `body` through run_reporting_failures and returns the exit status and what it wrote on
// standard error.
std::pair<int, std::string> run_capturing_errors(void (*body)()) {
  std::ostringstream captured;
  std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
  int status = run_reporting_failures(body);
  std::cerr.rdbuf(old);
  return {status, captured.str()};
}

TEST(Failures, ReportedInJapaneseWithOnePrefix) {
  EXPECT_EQ(run_capturing_errors([] {}), std::make_pair(0, std::string()));
  EXPECT_EQ(run_capturing_errors([] { throw std::runtime_error("設定を読めません。"); }),
            std::make_pair(1, std::string("エラー: 設定を読めません。\n")));
  // Running out of memory anywhere ends with a message of the program's own.
  EXPECT_EQ(
      run_capturing_errors([] { throw std::bad_alloc(); }),
      std::make_pair(1, std::string("エラー: メモリが足りません。\nほかのアプリを閉じるなどして"
                                    "メモリを空けてから、klevarin をもう一度起動して"
                                    "ください。\n")));
}

}  // namespace
