// Tests of the parts that messages are built from: outside words on one 詳細 line, paths shown
// and quoted for a shell.
#include "messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MessagesTest, WithDetailPutsOutsideWordsLastOnOneLine) {
  EXPECT_EQ(with_detail("説明。", "The model does not exist."),
            "説明。\n詳細: The model does not exist.");
  EXPECT_EQ(with_detail("説明。", "モデルがありません。"), "説明。\n詳細: モデルがありません。");
  EXPECT_EQ(with_detail("説明。", ""), "説明。");
  EXPECT_EQ(with_detail("説明。", " \n "), "説明。");
  // The service's words can never start a line of their own, nor move the cursor.
  EXPECT_EQ(with_detail("説明。", "first line\r\nsecond\tline\x1b[2J\n"),
            "説明。\n詳細: first line second line\xEF\xBF\xBD[2J");
}

TEST(MessagesTest, JoinedLinesPutsOneLineEndBetween) {
  EXPECT_EQ(joined_lines({"一。", "二。", "三。"}), "一。\n二。\n三。");
  EXPECT_EQ(joined_lines({"一。"}), "一。");
}

TEST(MessagesTest, ShellWordsQuoteWhatAShellWouldSplitOrExpand) {
  const struct {
    std::string path;
    std::string word;
  } cases[] = {
      {"/home/u/.config/myapp/.env", "/home/u/.config/myapp/.env"},
      {"/home/my apps/.env", "'/home/my apps/.env'"},
      {"/home/it's/.env", "'/home/it'\\''s/.env'"},
      {"/home/$USER/*", "'/home/$USER/*'"},
      {"~/x", "'~/x'"},
      {"/home/ユーザー/.env", "'/home/ユーザー/.env'"},
      {"/a\nb", "'/a b'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell_word(c.path), c.word) << c.path;
  EXPECT_EQ(quoted_path("/home/u\n/.env"), "「/home/u /.env」");
}

}  // namespace
