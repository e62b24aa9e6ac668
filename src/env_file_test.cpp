// Tests of the .env grammar: what each line form reads as, and assignments set and read back.
#include "env_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "file_errors.h"
#include "files.h"

using namespace std::string_literals;

// At global scope so that argument-dependent lookup finds them from std::vector and GoogleTest.
static bool operator==(const EnvAssignment& a, const EnvAssignment& b) {
  return a.name == b.name && a.value == b.value;
}

static void PrintTo(const EnvAssignment& a, std::ostream* out) {
  *out << a.name << "=" << testing::PrintToString(a.value);
}

namespace {

struct ParseCase {
  std::string text;
  std::vector<EnvAssignment> expected;
};

TEST(EnvFileTest, Parse) {
  const std::vector<ParseCase> cases = {
      {"", {}},
      {"# comment\n\n   \n\t\n", {}},
      {"A=1\nB=zwei Wörter\n", {{"A", "1"}, {"B", "zwei Wörter"}}},
      {"export C=3\nexport\tD=4\n", {{"C", "3"}, {"D", "4"}}},
      {"  \tE = 5  \n", {{"E", "5"}}},
      {"F=x # note\nG=x#y\nH= # only a comment\nI=#x\nJ=a\t#b\n",
       {{"F", "x"}, {"G", "x#y"}, {"H", ""}, {"I", "#x"}, {"J", "a"}}},
      {"K=a\tb \t\nL=https://example.com/a=b?c\n",
       {{"K", "a\tb"}, {"L", "https://example.com/a=b?c"}}},
      {"M='a \"b\" \\n #c' # note\n", {{"M", "a \"b\" \\n #c"}}},
      {"N=\"eins\\nzwei \\\"q\\\" back\\\\slash \\t 'x' #y\"\n",
       {{"N", "eins\nzwei \"q\" back\\slash \\t 'x' #y"}}},
      {"O=\"a\"   \nP='b'\t# c\nQ=\"c\"#d\n", {{"O", "a"}, {"P", "b"}, {"Q", "c"}}},
      {"R=\nS=''\nT=\"\"\n", {{"R", ""}, {"S", ""}, {"T", ""}}},
      {"U=1\r\nV=\"q\"\r\nW='s'\r\nX= y \r\n", {{"U", "1"}, {"V", "q"}, {"W", "s"}, {"X", "y"}}},
      {"_a.b_9=v\nexport=1\nexportY=2\nexport = 3\n",
       {{"_a.b_9", "v"}, {"export", "1"}, {"exportY", "2"}, {"export", "3"}}},
      {"Y=1\nZ=2\nY=3", {{"Y", "1"}, {"Z", "2"}, {"Y", "3"}}},
      {"JA=日本語\n", {{"JA", "日本語"}}},
      // Malformed lines are skipped, and the lines around them still count.
      {"no assignment\n1X=2\n-X=1\n=x\nA B=1\nexport C\n# D=1\nE=\"open\nF='open\n"
       "G='x' trailing\nH=\"x\"y\nI=\"a\\\"\nok=yes\n",
       {{"ok", "yes"}}},
      // Quoted values end on their own line.
      {"A=\"first\nsecond\"\nB=2\n", {{"B", "2"}}},
      // A quote inside single quotes, as a shell writes it; nothing else joins quoted parts.
      {"A='it'\\''s'\nB=''\\'''\nC='x'\\''' # c\nD='a'\\''\nE='a'\\'\nF='a''b'\nG='a'\\'b'\n",
       {{"A", "it's"}, {"B", "'"}, {"C", "x'"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(parse_env_text(c.text), c.expected);
  }
}

struct SetCase {
  std::string text;
  std::string value;
  std::string expected;
};

TEST(EnvFileTest, SetAssignment) {
  const std::vector<SetCase> cases = {
      {"", "v", "KEY=v\n"},
      {"A=1\n", "v", "A=1\nKEY=v\n"},
      {"A=1", "v", "A=1\nKEY=v\n"},
      {"A=1\r\n", "v", "A=1\r\nKEY=v\n"},
      // A CR that ends the last line stays content: it must not become part of a CR LF.
      {"A=1\r", "v", "A=1\r\r\nKEY=v\n"},
      {"Q=\"x\"\r", "v", "Q=\"x\"\r\r\nKEY=v\n"},
      {"A=1\n\r", "v", "A=1\n\r\r\nKEY=v\n"},
      // The first assignment is replaced in place, later ones go with their line ends.
      {"# c\nKEY=1\nA=2\n  KEY = 3 # x\nB=4\nKEY='5'", "new", "# c\nKEY=new\nA=2\nB=4\n"},
      {"export KEY='old'\nKEY=2\n", "v", "export KEY=v\n"},
      {"A=1\nKEY=2", "v", "A=1\nKEY=v"},
      {"A=1\r\nKEY=2\r\nB=3\r\nKEY=4\r\n", "v", "A=1\r\nKEY=v\r\nB=3\r\n"},
      // Other lines stay byte for byte, also those that merely mention the name.
      {"  A = 1 \t# c\r\n\xFF\nKEY\nKEY=\"open\n# KEY=1\nKEY.X=1\nKEYS=1\n\n", "v",
       "  A = 1 \t# c\r\n\xFF\nKEY\nKEY=\"open\n# KEY=1\nKEY.X=1\nKEYS=1\n\nKEY=v\n"},
      {"", "sk-proj_AB.c/d:e+f@g%h,9", "KEY=sk-proj_AB.c/d:e+f@g%h,9\n"},
      {"", "", "KEY=\n"},
      // Quoted as a shell reads it literally too.
      {"", "a b", "KEY='a b'\n"},
      {"", "x\"y\\z`$(id)`\t$HOME", "KEY='x\"y\\z`$(id)`\t$HOME'\n"},
      {"", "#x", "KEY='#x'\n"},
      {"", "it's", "KEY='it'\\''s'\n"},
      {"", "'$x'", "KEY=''\\''$x'\\'''\n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " <- " + testing::PrintToString(c.value));
    EXPECT_EQ(set_env_assignment(c.text, "KEY", c.value), c.expected);
  }
}

TEST(EnvFileTest, SetRejectsNamesThatCannotBeReadBack) {
  for (const char* name : {"", "1A", "A B", "A=B", "A\n"}) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_THROW(set_env_assignment("", name, "v"), std::invalid_argument);
  }
}

TEST(EnvFileTest, SetRefusesValuesWithLineBreaks) {
  // Neither the file's grammar nor a shell reads a line break back from single quotes.
  for (const std::string value : {"a\nb", "\n", "\r\n", "x\"\n# y"}) {
    SCOPED_TRACE(testing::PrintToString(value));
    try {
      set_env_assignment("A=1\n", "KEY", value);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "設定「KEY」の値に改行が含まれているため、設定ファイルに保存できませんでした。\n"
                "改行のない値を選んでください。");
    }
  }
}

TEST(EnvFileTest, SetValueReadsBackExactly) {
  std::vector<std::string> values = {
      "",
      " ",
      " lead",
      "trail ",
      "\t",
      "a # b",
      "#",
      "'",
      "\"",
      "\\",
      "\\n",
      "\\\"",
      "a\nb",
      "\n",
      "\n\n",
      "\r",
      "x\r",
      "\r\n",
      "'x'",
      "\"x\"",
      "a=b",
      "$HOME",
      "`id`",
      "日本語 キー",
      "\0"s,
      "a\0b"s,
      "\xFF",
      "x\\",
      "export",
      "KEY=evil",
      "\"\n# x\n",
      "\x1B[0m",
      // Model ids as services name them.
      "llama3.1:8b",
      "ft:gpt-4o-mini:org:name:id",
      "org/model@2024.1",
      "gpt-4o-mini",
  };
  std::mt19937 random(4711);
  for (int i = 0; i < 500; ++i) {
    std::string value(random() % 24, '\0');
    for (char& c : value) {
      c = static_cast<char>(random() % 256);
    }
    values.push_back(value);
  }
  const std::string text = "A=1\n# c\nKEY=old\nB=2\nexport KEY=dup\n";
  for (const std::string& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    if (value.find('\n') != std::string::npos) {
      EXPECT_THROW(set_env_assignment(text, "KEY", value), std::runtime_error);
      continue;
    }
    std::string updated = set_env_assignment(text, "KEY", value);
    std::vector<EnvAssignment> expected = {{"A", "1"}, {"KEY", value}, {"B", "2"}};
    EXPECT_EQ(parse_env_text(updated), expected);
    // Setting again finds the line just written.
    EXPECT_EQ(set_env_assignment(updated, "KEY", "v"), "A=1\n# c\nKEY=v\nB=2\n");
  }
}

// Pieces of awkward settings files: lines that assign, mention or almost assign the name,
// quotes left open, CR in odd places, NUL, invalid UTF-8, export prefixes and duplicates.
const std::vector<std::string> AWKWARD_LINES = {
    "A=1",           "KEY=old",      "export KEY='q'",
    "  KEY = 3 # c", "B=\"x y\"",    "C='y'",
    "D=\"open",      "# KEY=1",      "",
    "   ",           "KEY",          "E=a\rb",
    "F=\"q\"\r",     "G=nul\0byte"s, "H=\xFF\xFE",
    "I=日本語",      "export J=1",   "K.E=1",
    "KEYS=1",        "=x",           "export",
    "export KEY",    "L=x\r\r",      "\r",
    "M=\"a\\\"\"",   "KEY=\"\r\"",   "N= # c",
    "A=2",           "KEY=\"\0\""s,  "O='x'\r",
    "export\tA=3",   "P=\"x\" y",    "\xC3",
    "Q=\"a\\nb\"",   "KEY=dup\r",
};
const std::vector<std::string> LINE_ENDS = {"\n", "\r\n", "", "\r", "\r\r\n", "\n\r"};
const std::vector<std::string> AWKWARD_VALUES = {
    "sk-proj-abc-DEF", "",   " ",  "a b", "\r",   "x\r",    "\"",    "'",    "\0"s,
    "a\0b"s,           "\n", "#x", "\\",  "\xFF", "日本語", "KEY=x", "\r\n",
};

std::vector<EnvAssignment> without(std::vector<EnvAssignment> assignments,
                                   const std::string& name) {
  std::erase_if(assignments, [&](const EnvAssignment& a) { return a.name == name; });
  return assignments;
}

std::vector<std::string> values_of(const std::vector<EnvAssignment>& assignments,
                                   const std::string& name) {
  std::vector<std::string> values;
  for (const EnvAssignment& a : assignments) {
    if (a.name == name) {
      values.push_back(a.value);
    }
  }
  return values;
}

// Setting the key then parsing reads back exactly that key, once, and every other assignment of
// the file, in order and with its value.
void expect_set_then_parse_holds(const std::string& text, const std::string& value) {
  SCOPED_TRACE(testing::PrintToString(text) + " <- " + testing::PrintToString(value));
  if (value.find('\n') != std::string::npos) {
    EXPECT_THROW(set_env_assignment(text, "KEY", value), std::runtime_error);
    return;
  }
  const std::string updated = set_env_assignment(text, "KEY", value);
  const std::vector<EnvAssignment> after = parse_env_text(updated);
  EXPECT_EQ(values_of(after, "KEY"), std::vector<std::string>{value});
  EXPECT_EQ(without(after, "KEY"), without(parse_env_text(text), "KEY"));
}

TEST(EnvFileTest, SetThenParseKeepsEveryOtherAssignment) {
  // Every line with every line end, alone and as the last line after another one.
  for (const std::string& line : AWKWARD_LINES) {
    for (const std::string& end : LINE_ENDS) {
      for (const std::string& value : {"sk-proj-abc-DEF"s, "a b"s}) {
        expect_set_then_parse_holds(line + end, value);
        expect_set_then_parse_holds("A=0\n" + line + end, value);
      }
    }
  }
  // Then random files built from the same pieces.
  std::mt19937 random(2718);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (std::size_t lines = random() % 7; lines > 0; --lines) {
      text += AWKWARD_LINES[random() % AWKWARD_LINES.size()];
      text += LINE_ENDS[random() % LINE_ENDS.size()];
    }
    expect_set_then_parse_holds(text, AWKWARD_VALUES[random() % AWKWARD_VALUES.size()]);
    if (testing::Test::HasFailure()) {
      break;  // one shown case is enough
    }
  }
}

// A scratch directory, and variable names no other process or test uses.
class EnvFileFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "klevarin-env.XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    prefix_ = "KLEVARIN_TEST_" + std::to_string(getpid()) + "_";
  }
  void TearDown() override {
    for (const std::string& name : names_) {
      unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }
  std::string variable(const std::string& suffix) {
    std::string name = prefix_ + suffix;
    names_.push_back(name);
    unsetenv(name.c_str());
    return name;
  }
  void write(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }

  std::string dir_;
  std::string prefix_;
  std::vector<std::string> names_;
};

TEST_F(EnvFileFileTest, MergeLetsEnvironmentWinAndLastAssignmentInFileWin) {
  std::string from_env = variable("FROM_ENV");
  std::string empty_in_env = variable("EMPTY_IN_ENV");
  std::string twice = variable("TWICE");
  std::string quoted = variable("QUOTED");
  setenv(from_env.c_str(), "environment", 1);
  setenv(empty_in_env.c_str(), "", 1);
  std::string path = dir_ + "/.env";
  write(path, from_env + "=file\n" + empty_in_env + "=file\n" + twice + "=first\n" + quoted +
                  "=\"a b\\nc\"\n" + twice + "=second\n");

  merge_env_file(path);

  EXPECT_STREQ(getenv(from_env.c_str()), "environment");
  EXPECT_STREQ(getenv(empty_in_env.c_str()), "");
  EXPECT_STREQ(getenv(twice.c_str()), "second");
  EXPECT_STREQ(getenv(quoted.c_str()), "a b\nc");
}

TEST_F(EnvFileFileTest, MergeLeavesOutValuesWithNul) {
  // setenv() would keep only what precedes the NUL: a different value.
  std::string cut = variable("CUT");
  std::string last_has_nul = variable("LAST_HAS_NUL");
  std::string first_has_nul = variable("FIRST_HAS_NUL");
  std::string path = dir_ + "/.env";
  write(path, cut + "=sk-proj-abc-DEF\0junk\n"s + last_has_nul + "=first\n" + last_has_nul +
                  "=\"x\0y\"\n"s + first_has_nul + "='\0'\n"s + first_has_nul + "=fine\n");

  merge_env_file(path);

  EXPECT_EQ(getenv(cut.c_str()), nullptr);
  EXPECT_EQ(getenv(last_has_nul.c_str()), nullptr);
  EXPECT_STREQ(getenv(first_has_nul.c_str()), "fine");
}

TEST_F(EnvFileFileTest, MergeOfMissingFileAssignsNothing) {
  std::string name = variable("MISSING");
  EXPECT_NO_THROW(merge_env_file(dir_ + "/missing.env"));
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/dangling.env");
  EXPECT_NO_THROW(merge_env_file(dir_ + "/dangling.env"));
  EXPECT_EQ(getenv(name.c_str()), nullptr);
}

TEST_F(EnvFileFileTest, MergeOfUnreadableFileThrows) {
  EXPECT_THROW(merge_env_file(dir_), std::runtime_error);
}

// A file of up to SETTINGS_MAX_NAMES names is merged whole; one more name, and nothing of the
// file is merged.
TEST_F(EnvFileFileTest, MergeTakesNamesUpToItsBound) {
  const std::string path = dir_ + "/.env";
  std::vector<std::string> names;
  std::string text;
  for (std::size_t n = 0; n <= SETTINGS_MAX_NAMES; ++n) {
    names.push_back(variable(std::to_string(n)));
    text += names.back() + "=" + std::to_string(n) + "\n";
  }
  write(path, text + names.front() + "=again\n");
  try {
    merge_env_file(path);
    ADD_FAILURE() << "merged";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "設定ファイル「" + path +
                                         "」を読み込めませんでした。\n設定の数が、上限の 10,000 "
                                         "個を超えています。\n中身を確認して、不要な行を削除"
                                         "してから、klevarin をもう一度起動してください。");
  }
  for (const std::string& name : names)
    ASSERT_EQ(getenv(name.c_str()), nullptr) << name;
  // Without the last name: a name assigned again counts once.
  write(path, text.substr(0, text.rfind(names.back())) + names.front() + "=again\n");
  merge_env_file(path);
  EXPECT_STREQ(getenv(names.front().c_str()), "again");
  EXPECT_STREQ(getenv(names[SETTINGS_MAX_NAMES - 1].c_str()),
               std::to_string(SETTINGS_MAX_NAMES - 1).c_str());
  EXPECT_EQ(getenv(names.back().c_str()), nullptr);
}

// The save reads the file too, and leaves one past the bound as it is.
TEST_F(EnvFileFileTest, SaveRefusesAFilePastTheBound) {
  const std::string path = dir_ + "/.env";
  const std::string text = "A=1\n" + std::string(SETTINGS_FILE_MAX_BYTES - 3, '#');
  write(path, text);
  chmod(path.c_str(), 0600);
  try {
    set_env_file_value(path, "OPENAI_API_KEY", "sk-new");
    ADD_FAILURE() << "saved";
  } catch (const FileError& e) {
    EXPECT_EQ(e.failure.problem, FileProblem::too_large);
    EXPECT_EQ(e.failure.size, SETTINGS_FILE_MAX_BYTES + 1);
  }
  EXPECT_EQ(read(path), text);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1)
      << "something left beside";
}

TEST_F(EnvFileFileTest, SetFileValueCreatesAndUpdatesPrivateFile) {
  std::string path = dir_ + "/.env";
  set_env_file_value(path, "OPENAI_API_KEY", "sk-first");
  EXPECT_EQ(read(path), "OPENAI_API_KEY=sk-first\n");

  write(path, "# Einstellungen\r\nOPENAI_API_KEY=sk-first\r\nMODEL=x\r\n");
  chmod(path.c_str(), 0644);
  set_env_file_value(path, "OPENAI_API_KEY", "sk second");
  EXPECT_EQ(read(path), "# Einstellungen\r\nOPENAI_API_KEY='sk second'\r\nMODEL=x\r\n");

  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(EnvFileFileTest, SaveAfterTheFileWasFoundAndThenLostChangesNothing) {
  // Deleted by an editor that writes a new file, or by whoever, after the start read it: a file
  // of the one new line would lose the key and every other setting.
  const std::vector<std::function<void(const std::string&)>> finds = {
      [](const std::string& path) { merge_env_file(path); },
      [](const std::string& path) { set_env_file_value(path, "A", "2"); },
  };
  for (std::size_t i = 0; i < finds.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir_ + "/" + std::to_string(i) + ".env";
    write(path, "OPENAI_BASE_URL=https://example.com/v1\nA=1\n");
    chmod(path.c_str(), 0600);
    finds[i](path);
    std::filesystem::remove(path);
    try {
      set_env_file_value(path, "KLEVARIN_QUESTION_MODEL", "gpt-4o");
      ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "設定ファイル「" + path +
                    "」が、読み込んだあとで見つからなくなったため、保存しませんでした。\n"
                    "ほかのアプリが書き換えている途中かもしれません。ファイルを確認してから、"
                    "klevarin をもう一度起動してください。");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(EnvFileFileTest, ShellReadsSavedValuesLiterally) {
  // The README invites `set -a; . ~/.config/myapp/.env`: a model id from a hostile service must
  // not run anything there, and every value must read as it was saved.
  const std::string path = dir_ + "/.env";
  const std::string witness = dir_ + "/ran";
  for (const std::string& value :
       {"gpt-$(touch " + witness + ")", "`touch " + witness + "`", "$HOME"s, "a\\b"s, "say \"hi\""s,
        " lead and trail\t"s, "it's"s, "'"s, "''\\''"s, "${x:-y}"s, "a;touch " + witness,
        "日本語 $1"s}) {
    SCOPED_TRACE(value);
    set_env_file_value(path, "KEY", value);
    const std::string command = "sh -c 'set -a; . \"$1\"; printf %s \"$KEY\"' sh '" + path + "'";
    FILE* shell = popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string read_back;
    char buffer[256];
    for (std::size_t length; (length = fread(buffer, 1, sizeof buffer, shell)) > 0;) {
      read_back.append(buffer, length);
    }
    EXPECT_EQ(pclose(shell), 0);
    EXPECT_EQ(read_back, value);
    EXPECT_EQ(parse_env_text(read(path)), (std::vector<EnvAssignment>{{"KEY", value}}));
  }
  EXPECT_FALSE(std::filesystem::exists(witness));
}

}  // namespace
