#include "files.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "klevarin-files.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Fixed, so that expected modes do not depend on the caller's umask.
    saved_umask_ = umask(022);
  }
  void TearDown() override {
    umask(saved_umask_);
    // Permission tests may have left directories without write access.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_directory(ignored_) && !entry.is_symlink(ignored_)) {
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored_);
      }
    }
    fs::remove_all(dir_);
  }

  void write(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
    ASSERT_TRUE(out.good()) << path;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }
  static unsigned mode_of(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      return 0;
    }
    return info.st_mode & 07777;
  }
  // The names in a directory, to see that no temporary file is left behind.
  static std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string message_of(void (*action)(const std::string&), const std::string& path) {
    try {
      action(path);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no exception)";
  }

  std::string dir_;
  mode_t saved_umask_ = 0;
  std::error_code ignored_;
};

TEST_F(FilesTest, MakeDirectoriesCreatesPrivateFinalDirectory) {
  struct Case {
    std::string path;
    std::vector<std::string> parents;
  };
  const std::vector<Case> cases = {
      {"/one", {}},
      {"/a/b/c", {"/a", "/a/b"}},
      {"//x//y///", {"/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    make_private_directories(dir_ + c.path);
    std::string final_path = dir_ + c.path;
    while (final_path.back() == '/') {
      final_path.pop_back();
    }
    EXPECT_TRUE(fs::is_directory(final_path));
    EXPECT_EQ(mode_of(final_path), 0700u);
    for (const std::string& parent : c.parents) {
      EXPECT_EQ(mode_of(dir_ + parent), 0755u) << parent;
    }
  }
}

TEST_F(FilesTest, MakeDirectoriesLeavesExistingDirectoryUnchanged) {
  std::string path = dir_ + "/existing";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  write(path + "/keep", "inhalt");
  make_private_directories(path);
  make_private_directories(path + "/");
  EXPECT_EQ(mode_of(path), 0755u);
  EXPECT_EQ(read(path + "/keep"), "inhalt");

  // A link to a directory is a directory too.
  fs::create_symlink(path, dir_ + "/link");
  make_private_directories(dir_ + "/link/sub");
  EXPECT_EQ(mode_of(path + "/sub"), 0700u);
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link"));
}

TEST_F(FilesTest, MakeDirectoriesRejectsNonDirectory) {
  std::string file = dir_ + "/file";
  write(file, "x");
  EXPECT_EQ(message_of(make_private_directories, file + "/sub/dir"),
            "設定ディレクトリを作成できません: " + file + "（ディレクトリではありません）");
  EXPECT_EQ(message_of(make_private_directories, file),
            "設定ディレクトリを作成できません: " + file + "（ディレクトリではありません）");
  EXPECT_EQ(read(file), "x");
}

TEST_F(FilesTest, MakeDirectoriesReportsDeniedParent) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root ignores directory permissions";
  }
  std::string locked = dir_ + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
  EXPECT_EQ(message_of(make_private_directories, locked + "/myapp"),
            "設定ディレクトリを作成できません: " + locked + "/myapp（アクセスが拒否されました）");
}

TEST_F(FilesTest, CreatePrivateFileIfMissing) {
  std::string path = dir_ + "/.env";
  create_private_file_if_missing(path);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(mode_of(path), 0600u);

  std::string existing = dir_ + "/existing";
  write(existing, "KEY=1\n");
  ASSERT_EQ(chmod(existing.c_str(), 0644), 0);
  create_private_file_if_missing(existing);
  EXPECT_EQ(read(existing), "KEY=1\n");
  EXPECT_EQ(mode_of(existing), 0644u);

  // A dangling link counts as something there: its target is not created.
  std::string link = dir_ + "/link";
  fs::create_symlink(dir_ + "/nowhere", link);
  create_private_file_if_missing(link);
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  EXPECT_TRUE(fs::is_symlink(link));

  std::string message = message_of(create_private_file_if_missing, dir_ + "/missing/.env");
  EXPECT_NE(message.find(dir_ + "/missing/.env"), std::string::npos) << message;
  EXPECT_NE(message.find("存在しません"), std::string::npos) << message;
}

TEST_F(FilesTest, ReadFileIfExists) {
  EXPECT_EQ(read_file_if_exists(dir_ + "/missing"), std::nullopt);
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  EXPECT_EQ(read_file_if_exists(dir_ + "/dangling"), std::nullopt);

  write(dir_ + "/empty", "");
  EXPECT_EQ(read_file_if_exists(dir_ + "/empty"), std::string());

  std::string large;
  for (int i = 0; large.size() < 300000; ++i) {
    large += std::to_string(i);
    large += '\0';
  }
  write(dir_ + "/large", large);
  EXPECT_EQ(read_file_if_exists(dir_ + "/large"), large);
}

TEST_F(FilesTest, ReadFileThrowsOnFailureOtherThanMissing) {
  std::string message = message_of([](const std::string& p) { read_file_if_exists(p); }, dir_);
  EXPECT_EQ(message, "設定ファイルを読み込めません: " + dir_ + "（ディレクトリです）");
}

TEST_F(FilesTest, ReadFileUnderAFileIsMissing) {
  // Nothing can exist below a regular file; creating the directory reports that conflict.
  write(dir_ + "/file", "x");
  EXPECT_EQ(read_file_if_exists(dir_ + "/file/x"), std::nullopt);
}

TEST_F(FilesTest, ReplaceCreatesAndReplacesWithPrivateMode) {
  std::string path = dir_ + "/.env";
  replace_file_atomically(path, "A=1\n");
  EXPECT_EQ(read(path), "A=1\n");
  EXPECT_EQ(mode_of(path), 0600u);

  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  std::string large(1 << 20, 'x');
  large[12345] = '\0';
  replace_file_atomically(path, large);
  EXPECT_EQ(read(path), large);
  EXPECT_EQ(mode_of(path), 0600u);

  replace_file_atomically(path, "");
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{".env"});
}

TEST_F(FilesTest, ReplaceFollowsLinksAndKeepsThem) {
  // top -> sub/middle -> real (relative to sub, not to the top) and abs -> /.../sub/real.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  write(dir_ + "/sub/real", "old");
  fs::create_symlink("real", dir_ + "/sub/middle");
  fs::create_symlink("sub/middle", dir_ + "/top");
  fs::create_symlink(dir_ + "/sub/real", dir_ + "/abs");

  replace_file_atomically(dir_ + "/top", "new");
  EXPECT_EQ(read(dir_ + "/sub/real"), "new");
  EXPECT_EQ(mode_of(dir_ + "/sub/real"), 0600u);
  EXPECT_EQ(fs::read_symlink(dir_ + "/top"), "sub/middle");
  EXPECT_EQ(fs::read_symlink(dir_ + "/sub/middle"), "real");

  replace_file_atomically(dir_ + "/abs", "newer");
  EXPECT_EQ(read(dir_ + "/sub/real"), "newer");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/abs"));

  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"abs", "sub", "top"}));
  EXPECT_EQ(names_in(dir_ + "/sub"), (std::vector<std::string>{"middle", "real"}));
}

TEST_F(FilesTest, ReplaceThroughDanglingLinkCreatesTarget) {
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  fs::create_symlink("sub/new.env", dir_ + "/.env");
  replace_file_atomically(dir_ + "/.env", "K=v\n");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/.env"));
  EXPECT_EQ(read(dir_ + "/sub/new.env"), "K=v\n");
  EXPECT_EQ(mode_of(dir_ + "/sub/new.env"), 0600u);
}

TEST_F(FilesTest, ReplaceRejectsLinkLoop) {
  fs::create_symlink("b", dir_ + "/a");
  fs::create_symlink("a", dir_ + "/b");
  EXPECT_THROW(replace_file_atomically(dir_ + "/a", "x"), std::runtime_error);
  EXPECT_EQ(fs::read_symlink(dir_ + "/a"), "b");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FilesTest, ReplaceFollowsAsManyLinksAsTheKernel) {
  // link0 -> link1 -> ... -> linkN -> real: N + 1 links to follow.
  auto make_chain = [&](const std::string& prefix, int links) {
    for (int i = 0; i < links; ++i) {
      std::string next = i + 1 < links ? prefix + std::to_string(i + 1) : prefix + "real";
      fs::create_symlink(next, dir_ + "/" + prefix + std::to_string(i));
    }
  };
  make_chain("ok", 40);
  replace_file_atomically(dir_ + "/ok0", "x");
  EXPECT_EQ(read(dir_ + "/okreal"), "x");
  EXPECT_EQ(read(dir_ + "/ok0"), "x");

  make_chain("long", 41);
  std::string message =
      message_of([](const std::string& p) { replace_file_atomically(p, "x"); }, dir_ + "/long0");
  EXPECT_EQ(message, "設定ファイルを書き込めません: " + dir_ +
                         "/long0（シンボリックリンクの階層が深すぎます）");
  EXPECT_FALSE(fs::exists(dir_ + "/longreal"));
}

TEST_F(FilesTest, ReplaceFailureRemovesTemporaryFile) {
  // rename() cannot put a file over a directory.
  ASSERT_EQ(mkdir((dir_ + "/.env").c_str(), 0700), 0);
  write(dir_ + "/.env/inside", "x");
  EXPECT_THROW(replace_file_atomically(dir_ + "/.env", "A=1\n"), std::runtime_error);
  EXPECT_EQ(read(dir_ + "/.env/inside"), "x");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{".env"});

  write(dir_ + "/file", "x");
  EXPECT_THROW(replace_file_atomically(dir_ + "/file/.env", "A=1\n"), std::runtime_error);
}

TEST_F(FilesTest, ReplaceFailedWriteKeepsOldFile) {
  // A file size limit makes the write fail part way, and it binds root as well.
  std::string path = dir_ + "/.env";
  write(path, "OLD=1\n");
  struct rlimit saved_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  struct rlimit small_limit = saved_limit;
  small_limit.rlim_cur = 4;
  sighandler_t saved_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  std::string message;
  try {
    replace_file_atomically(path, std::string(1000, 'x'));
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  // Restored before anything is reported, in case the output goes to a file.
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  signal(SIGXFSZ, saved_handler);

  EXPECT_NE(message.find("設定ファイルを書き込めません: " + path + "（"), std::string::npos)
      << message;
  EXPECT_EQ(read(path), "OLD=1\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{".env"});
}

TEST_F(FilesTest, ReplaceInUnwritableDirectoryKeepsOldFile) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root ignores directory permissions";
  }
  std::string locked = dir_ + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  write(locked + "/.env", "OLD=1\n");
  ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
  std::string message = message_of(
      [](const std::string& p) { replace_file_atomically(p, "NEW=1\n"); }, locked + "/.env");
  EXPECT_EQ(message,
            "設定ファイルを書き込めません: " + locked + "/.env（アクセスが拒否されました）");
  EXPECT_EQ(read(locked + "/.env"), "OLD=1\n");
  EXPECT_EQ(names_in(locked), std::vector<std::string>{".env"});
}

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry :
       fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(FilesTest, NoDescriptorIsLeftOpen) {
  write(dir_ + "/file", "x");
  fs::create_symlink("b", dir_ + "/a");
  fs::create_symlink("a", dir_ + "/b");
  int before = open_descriptor_count();
  auto ignore_failure = [](auto action) {
    try {
      action();
    } catch (const std::runtime_error&) {
    }
  };
  ignore_failure([&] { make_private_directories(dir_ + "/d/e"); });
  ignore_failure([&] { create_private_file_if_missing(dir_ + "/d/e/f"); });
  ignore_failure([&] { read_file_if_exists(dir_ + "/d/e/f"); });
  ignore_failure([&] { read_file_if_exists(dir_); });
  ignore_failure([&] { replace_file_atomically(dir_ + "/d/e/f", "x"); });
  ignore_failure([&] { replace_file_atomically(dir_ + "/d", "x"); });
  ignore_failure([&] { replace_file_atomically(dir_ + "/a", "x"); });
  EXPECT_EQ(read(dir_ + "/d/e/f"), "x");
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
