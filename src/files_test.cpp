// Tests of the file-system helpers for the settings file against real directories and files.
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The user and group "nobody", for checks that root would pass whatever the permissions say.
const uid_t UNPRIVILEGED_ID = 65534;

// Bounds a check that the faults it looks for would otherwise turn into a hang: the test
// process is killed by SIGALRM, which fails the test instead of stalling the suite.
struct AlarmGuard {
  explicit AlarmGuard(unsigned seconds) { alarm(seconds); }
  ~AlarmGuard() { alarm(0); }
  AlarmGuard(const AlarmGuard&) = delete;
  AlarmGuard& operator=(const AlarmGuard&) = delete;
};

// Messages that a file-system helper gives, to be compared as a whole.
std::string not_writable_message(const std::string& path) {
  return "設定ファイル「" + path +
         "」に書き込めませんでした。\n所有者に書き込みのアクセス権がないため、ファイルは変更して"
         "いません。\n保存するには、chmod u+w でこのファイルへの書き込みを許可してから、klevarin を"
         "もう一度起動してください。";
}
const std::string DENIED =
    "\nアクセスが許可されていません。\nファイルとフォルダの所有者とアクセス権を確認してください。";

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
  static std::string message_of(const std::function<void(const std::string&)>& action,
                                const std::string& path) {
    try {
      action(path);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no exception)";
  }

  // Runs `check` as an unprivileged user and returns what it returns. Root passes every
  // permission check, so as root the check runs in a forked child that drops root for good
  // (and gets the scratch directory); otherwise it runs here as it is. The check must not use
  // GoogleTest assertions, since a child's would be lost.
  std::string as_unprivileged_user(const std::function<std::string()>& check) {
    if (geteuid() != 0) {
      return check();
    }
    if (chown(dir_.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0) {
      return "(chown failed)";
    }
    int fds[2];
    if (pipe(fds) != 0) {
      return "(pipe failed)";
    }
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      std::string result;
      if (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 ||
          setuid(UNPRIVILEGED_ID) != 0) {
        result = "(could not drop root)";
      } else {
        try {
          result = check();
        } catch (const std::exception& e) {
          result = std::string("(exception) ") + e.what();
        }
      }
      for (std::size_t done = 0; done < result.size();) {
        ssize_t written = ::write(fds[1], result.data() + done, result.size() - done);
        if (written <= 0) {
          break;
        }
        done += static_cast<std::size_t>(written);
      }
      _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t length; (length = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      result.append(buffer, static_cast<std::size_t>(length));
    }
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      result += "(the unprivileged check did not finish)";
    }
    return result;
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
  EXPECT_EQ(
      message_of(make_private_directories, file + "/sub/dir"),
      "フォルダ「" + file +
          "」を作成できませんでした。\n同じ名前のファイルがあります。\n別の場所へ移すか削除して"
          "から、klevarin をもう一度起動してください。");
  EXPECT_EQ(
      message_of(make_private_directories, file),
      "設定フォルダ「" + file +
          "」を作成できませんでした。\n同じ名前のファイルがあります。\n別の場所へ移すか削除して"
          "から、klevarin をもう一度起動してください。");
  EXPECT_EQ(read(file), "x");

  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  EXPECT_EQ(message_of(make_private_directories, dir_ + "/dangling"),
            "設定フォルダ「" + dir_ +
                "/dangling」を作成できませんでした。\n同じ名前の、リンク先が存在しないシンボリック"
                "リンクがあります。\n別の場所へ移すか削除してから、klevarin をもう一度起動して"
                "ください。");
}

TEST_F(FilesTest, MakeDirectoriesReportsDeniedParent) {
  std::string locked = dir_ + "/locked";
  std::string message = as_unprivileged_user([&] {
    if (mkdir(locked.c_str(), 0500) != 0) {
      return std::string("(mkdir failed)");
    }
    return message_of(make_private_directories, locked + "/myapp");
  });
  EXPECT_EQ(message, "設定フォルダ「" + locked + "/myapp」を作成できませんでした。" + DENIED);
  EXPECT_FALSE(fs::exists(locked + "/myapp"));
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

  EXPECT_EQ(message_of(create_private_file_if_missing, dir_ + "/missing/.env"),
            "設定ファイル「" + dir_ +
                "/missing/.env」を作成できませんでした。\n途中のフォルダが見つかりません。\n"
                "フォルダが消されていないか確認してください。");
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

// A settings file is read up to its bound; one byte more, and a file far larger (sparse, so
// that nothing large is written), is refused before it is read, with its size and the bound.
TEST_F(FilesTest, ReadFileStopsAtItsBound) {
  const std::string path = dir_ + "/.env";
  const std::string at_the_bound = std::string(SETTINGS_FILE_MAX_BYTES - 1, 'a') + "\n";
  write(path, at_the_bound);
  EXPECT_EQ(read_file_if_exists(path), at_the_bound);
  struct Case {
    off_t size;
    std::string shown;
  };
  for (const Case& c :
       {Case{SETTINGS_FILE_MAX_BYTES + 1, "4,194,305"}, Case{100'000'000, "100,000,000"}}) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    try {
      read_file_if_exists(path);
      ADD_FAILURE() << "read";
    } catch (const FileError& e) {
      EXPECT_EQ(e.failure.problem, FileProblem::too_large);
      EXPECT_EQ(e.failure.size, static_cast<std::uint64_t>(c.size));
      EXPECT_EQ(std::string(e.what()),
                "設定ファイル「" + path + "」を読み込めませんでした。\nファイルの大きさが " +
                    c.shown +
                    " バイトで、上限の 4 MiB（4,194,304 バイト）を超えています。\n中身を確認して、"
                    "不要な行を削除してから、klevarin をもう一度起動してください。");
    }
  }
}

// What no read would take is not written either.
TEST_F(FilesTest, ReplaceStopsAtTheBoundOfARead) {
  const std::string path = dir_ + "/.env";
  write(path, "A=1\n");
  const std::string at_the_bound(SETTINGS_FILE_MAX_BYTES, '#');
  EXPECT_EQ(
      message_of([&](const std::string& p) { replace_file_atomically(p, at_the_bound + "\n"); },
                 path),
      "設定ファイル「" + path +
          "」に書き込めませんでした。\n保存するとファイルの大きさが 4,194,305 バイトになり、"
          "上限の 4 MiB（4,194,304 バイト）を超えます。\n中身を確認して、不要な行を削除して"
          "から、klevarin をもう一度起動してください。");
  EXPECT_EQ(read(path), "A=1\n");
  replace_file_atomically(path, at_the_bound);
  EXPECT_EQ(read(path), at_the_bound);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{".env"});
}

TEST_F(FilesTest, ReadFileThrowsOnFailureOtherThanMissing) {
  std::string locked = dir_ + "/locked";
  std::string message = as_unprivileged_user([&] {
    std::ofstream(locked) << "A=1\n";
    if (chmod(locked.c_str(), 0200) != 0) {
      return std::string("(chmod failed)");
    }
    return message_of([](const std::string& p) { read_file_if_exists(p); }, locked);
  });
  EXPECT_EQ(message, "設定ファイル「" + locked + "」を読み込めませんでした。" + DENIED);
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
  EXPECT_EQ(
      message,
      "設定ファイル「" + dir_ +
          "/long0」に書き込めませんでした。\nシンボリックリンクが多すぎるか、循環しています。\n"
          "リンクを確認してください。");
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

  EXPECT_EQ(message, "設定ファイル「" + path +
                         "」に書き込めませんでした。\nファイルの大きさの上限に達しています。\n"
                         "上限を確認してください。");
  EXPECT_EQ(read(path), "OLD=1\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{".env"});
}

TEST_F(FilesTest, ReplaceInUnwritableDirectoryKeepsOldFile) {
  std::string locked = dir_ + "/locked";
  std::string message = as_unprivileged_user([&] {
    if (mkdir(locked.c_str(), 0700) != 0) {
      return std::string("(mkdir failed)");
    }
    std::ofstream(locked + "/.env") << "OLD=1\n";
    if (chmod(locked.c_str(), 0500) != 0) {
      return std::string("(chmod failed)");
    }
    return message_of([](const std::string& p) { replace_file_atomically(p, "NEW=1\n"); },
                      locked + "/.env");
  });
  EXPECT_EQ(message, "設定ファイル「" + locked + "/.env」に書き込めませんでした。" + DENIED);
  EXPECT_EQ(read(locked + "/.env"), "OLD=1\n");
  EXPECT_EQ(names_in(locked), std::vector<std::string>{".env"});
}

TEST_F(FilesTest, ReplaceLeavesFileWithoutOwnerWriteBitAsItWas) {
  // Root would pass any permission check, so only the mode bits can decide; both are tried.
  for (bool unprivileged : {false, true}) {
    for (mode_t mode : {0400, 0444, 0500}) {
      std::string path = dir_ + "/" + (unprivileged ? "user" : "self") + std::to_string(mode);
      SCOPED_TRACE(path);
      auto check = [&] {
        std::ofstream(path) << "OLD=1\n";
        if (chmod(path.c_str(), mode) != 0) {
          return std::string("(chmod failed)");
        }
        return message_of([](const std::string& p) { replace_file_atomically(p, "NEW=1\n"); },
                          path);
      };
      EXPECT_EQ(unprivileged ? as_unprivileged_user(check) : check(), not_writable_message(path));
      EXPECT_EQ(read(path), "OLD=1\n");
      EXPECT_EQ(mode_of(path), static_cast<unsigned>(mode));
    }
  }
  EXPECT_EQ(names_in(dir_).size(), 6u);  // no temporary file left
}

TEST_F(FilesTest, ReplaceThroughLinkToLongFileName) {
  // The temporary file's name must fit however long the target's name is, up to NAME_MAX.
  for (std::size_t length : {200, 250, 255}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    write(dir_ + "/" + name, "OLD=1\n");
    fs::remove(dir_ + "/.env");
    fs::create_symlink(name, dir_ + "/.env");
    replace_file_atomically(dir_ + "/.env", "NEW=1\n");
    EXPECT_EQ(read(dir_ + "/" + name), "NEW=1\n");
    EXPECT_EQ(fs::read_symlink(dir_ + "/.env"), name);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".env", name}));
    fs::remove(dir_ + "/" + name);
  }
}

// Something in the settings file's place that is not a regular file.
struct Shape {
  std::string name;
  std::string kind;  // as the message names it
  std::function<bool(const std::string& path, const std::string& dir)> make;
  // Safe to try replacing even if the check failed: only things inside the scratch directory.
  bool replace_is_safe;
};

bool make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) {
    return false;
  }
  path.copy(address.sun_path, path.size());
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

std::vector<Shape> not_regular_shapes() {
  const std::string CHARACTER_DEVICE = "キャラクタデバイス";
  return {
      {"fifo", "名前付きパイプ（FIFO）",
       [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0600) == 0; },
       true},
      {"link to a fifo", "名前付きパイプ（FIFO）",
       [](const std::string& path, const std::string& dir) {
         return mkfifo((dir + "/pipe").c_str(), 0600) == 0 && symlink("pipe", path.c_str()) == 0;
       },
       true},
      {"link to /dev/zero", CHARACTER_DEVICE,
       [](const std::string& path, const std::string&) {
         return symlink("/dev/zero", path.c_str()) == 0;
       },
       false},
      {"link to /dev/null", CHARACTER_DEVICE,
       [](const std::string& path, const std::string&) {
         return symlink("/dev/null", path.c_str()) == 0;
       },
       false},
      {"link to a device of its own", CHARACTER_DEVICE,
       [](const std::string& path, const std::string& dir) {
         // Only root may make device nodes; elsewhere the case is skipped.
         return mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                symlink("null", path.c_str()) == 0;
       },
       true},
      {"directory", "フォルダ",
       [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0700) == 0; },
       true},
      {"socket", "ソケット",
       [](const std::string& path, const std::string&) { return make_socket(path); }, true},
  };
}

// The file type and link target of every name in a directory, to see that nothing changed.
std::vector<std::string> snapshot(const std::string& directory) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    struct stat info;
    lstat(entry.path().c_str(), &info);
    std::string line = entry.path().filename().string() + " " + std::to_string(info.st_mode) + " " +
                       std::to_string(info.st_rdev);
    if (S_ISLNK(info.st_mode)) {
      line += " -> " + fs::read_symlink(entry.path()).string();
    }
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(FilesTest, NotRegularFileIsRefusedAndLeftAlone) {
  // A blocked open of a FIFO or an endless read of /dev/zero must not stall the suite.
  AlarmGuard alarm_guard(20);
  const std::vector<Shape> shapes = not_regular_shapes();
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const Shape& shape = shapes[i];
    SCOPED_TRACE(shape.name);
    std::string dir = dir_ + "/" + std::to_string(i);
    fs::create_directory(dir);
    std::string path = dir + "/.env";
    if (!shape.make(path, dir)) {
      ASSERT_NE(geteuid(), 0u) << "could not make the case";
      continue;
    }
    const std::vector<std::string> before = snapshot(dir);
    bool is_link = fs::is_symlink(path);
    const std::string expected =
        "設定ファイル「" + path + "」" +
        (is_link ? "はシンボリックリンクで、そのリンク先は通常のファイルではなく、" + shape.kind +
                       "です。\nリンクを"
                 : "は通常のファイルではなく、" + shape.kind + "です。\n") +
        "別の場所へ移すか削除してから、klevarin をもう一度起動してください。";

    EXPECT_EQ(message_of([](const std::string& p) { read_file_if_exists(p); }, path), expected);
    EXPECT_EQ(message_of(create_private_file_if_missing, path), expected);
    if (shape.replace_is_safe) {
      EXPECT_EQ(message_of([](const std::string& p) { replace_file_atomically(p, "A=1\n"); }, path),
                expected);
    }
    EXPECT_EQ(snapshot(dir), before);
  }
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

// The message for a folder on the way to the settings file that others may write.
std::string others_may_write_folder(const std::string& folder) {
  return "設定ファイルまでの途中にあるフォルダ「" + folder +
         "」のアクセス権が、ほかのユーザーも書き込めるものになっています。\n"
         "このままでは、APIキーの送り先などをほかのユーザーに書き換えられるおそれがあるため、"
         "使いませんでした。\nアクセス権を直して（chmod go-w " +
         folder + "）、klevarin をもう一度起動してください。";
}

// The message for the settings folder or file when others may write it.
std::string others_may_write(const std::string& path, bool is_file) {
  return std::string(is_file ? "設定ファイル「" : "設定フォルダ「") + path +
         "」のアクセス権が、ほかのユーザーも書き込めるものになっています。\n"
         "このままでは、APIキーの送り先などをほかのユーザーに書き換えられるおそれがあるため、"
         "使いませんでした。\n中身を確認してから、アクセス権を直して（" +
         (is_file ? "chmod 600 " : "chmod 700 ") + path +
         "）、klevarin をもう一度起動してください。";
}

// An entry of a POSIX access ACL: tag, permissions, id (as the kernel's attribute holds them).
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id;
};
const std::uint16_t ACL_USER_OBJ = 0x01, ACL_USER = 0x02, ACL_GROUP_OBJ = 0x04, ACL_GROUP = 0x08,
                    ACL_MASK = 0x10, ACL_OTHER = 0x20;
const std::uint32_t NO_ID = 0xffffffff;
// A user and a group that someone else than the player holds: daemon's, on every Debian.
const std::uint32_t OTHER_ID = 1;
// A group that no user has, as primary group or as member: only the player can be given it.
const gid_t NOBODYS_GROUP = 4000123;

// An ACL of the owner's rwx, the owning group's and others' r-x, the extra entries and a mask.
std::vector<AclEntry> acl_with(std::vector<AclEntry> extra, std::uint16_t mask) {
  std::vector<AclEntry> entries = {{ACL_USER_OBJ, 7, NO_ID}, {ACL_GROUP_OBJ, 5, NO_ID}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  entries.push_back({ACL_MASK, mask, NO_ID});
  entries.push_back({ACL_OTHER, 5, NO_ID});
  std::sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  return entries;
}

// Sets the access ACL as setfacl would, in the attribute's own little-endian form.
bool set_acl(const std::string& path, const std::vector<AclEntry>& entries) {
  std::string bytes = {2, 0, 0, 0};
  for (const AclEntry& e : entries) {
    const std::uint32_t words[] = {e.tag, e.permissions};
    for (std::uint32_t word : words)
      bytes += {static_cast<char>(word & 0xff), static_cast<char>(word >> 8)};
    for (int shift = 0; shift < 32; shift += 8)
      bytes += static_cast<char>((e.id >> shift) & 0xff);
  }
  return setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

// A way to the settings file: folders and links made below a scratch root, some folders then
// opened to others, and the folder (or the settings file) the check must name.
struct WayCase {
  std::string name;
  std::vector<std::string> folders;                        // made 0700 first, in order
  std::vector<std::pair<std::string, std::string>> links;  // name, target
  std::vector<std::pair<std::string, mode_t>> modes;       // then changed
  std::string home;                                        // HOME, below dir_
  std::string refused;  // the place named, below dir_; empty when the settings are used
  std::vector<std::pair<std::string, gid_t>> groups = {};  // then given (only root can)
  std::vector<std::pair<std::string, std::vector<AclEntry>>> acls = {};  // then set
  std::string file = {};  // the settings file, below dir_; else at the end of the links
};

// The start-up's home folder for one case, and none again afterwards.
struct ScopedHomeFolder {
  explicit ScopedHomeFolder(std::string home) { set_home_folder(std::move(home)); }
  ~ScopedHomeFolder() { set_home_folder(""); }
  ScopedHomeFolder(const ScopedHomeFolder&) = delete;
  ScopedHomeFolder& operator=(const ScopedHomeFolder&) = delete;
};

// Whoever may write a folder on the way can swap what lies below it, or point a link in it
// anywhere, between the check and the save: another file of the player's would be replaced.
class SettingsWayTest : public FilesTest {
 protected:
  // Makes the case's way below `root`; false when this user or file system cannot.
  bool make_way(const WayCase& c, const std::string& root) {
    for (const auto& [folder, mode] : c.modes)
      EXPECT_EQ(chmod((root + folder).c_str(), mode), 0) << folder;
    for (const auto& [place, group] : c.groups)
      if (chown((root + place).c_str(), static_cast<uid_t>(-1), group) != 0)
        return geteuid() != 0 ? false : (ADD_FAILURE() << "chown " << place, false);
    for (const auto& [place, entries] : c.acls)
      if (!set_acl(root + place, entries))
        return errno == ENOTSUP ? false : (ADD_FAILURE() << "ACL of " << place, false);
    return true;
  }

  void expect_ways(const std::vector<WayCase>& cases) {
    for (const WayCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string root = dir_ + "/" + std::to_string(&c - cases.data());
      ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
      for (const std::string& folder : c.folders) {
        ASSERT_EQ(mkdir((root + folder).c_str(), 0700), 0);
      }
      for (const auto& [name, target] : c.links) {
        fs::create_symlink(target.starts_with('/') ? root + target : target, root + name);
      }
      // The file at the end of the way, and a file of the player's that a swap could aim at.
      const std::string last_folder = c.links.empty() ? root + c.folders.back() : "";
      const std::string path = !c.file.empty()   ? root + c.file
                               : c.links.empty() ? last_folder + "/.env"
                                                 : root + c.links.front().first;
      const std::string target = fs::weakly_canonical(path);
      write(target, "A=1\n");
      chmod(target.c_str(), 0600);
      if (!make_way(c, root))
        continue;
      ScopedHomeFolder home(c.home.empty() ? "/nonexistent" : root + c.home);
      const std::string read_message =
          message_of([](const std::string& p) { read_file_if_exists(p); }, path);
      const std::string save_message =
          message_of([](const std::string& p) { replace_file_atomically(p, "B=2\n"); }, path);
      const std::string refused = root + c.refused;
      const std::string expected = refused == path || refused == fs::path(path).parent_path()
                                       ? others_may_write(refused, refused == path)
                                       : others_may_write_folder(refused);
      if (c.refused.empty()) {
        EXPECT_EQ(read_message, "(no exception)");
        EXPECT_EQ(save_message, "(no exception)");
        EXPECT_EQ(read(target), "B=2\n");
      } else {
        EXPECT_EQ(read_message, expected);
        EXPECT_EQ(save_message, expected);
        EXPECT_EQ(read(target), "A=1\n");
      }
    }
  }
};

TEST_F(SettingsWayTest, FolderOthersMayWriteIsRefused) {
  expect_ways({
      {"folder above the settings folder writable by all",
       {"/cfg", "/cfg/app"},
       {},
       {{"/cfg", 0777}},
       "",
       "/cfg"},
      {"home folder writable by all",
       {"/home", "/home/cfg"},
       {},
       {{"/home", 0777}},
       "/home",
       "/home"},
  });
}

TEST_F(SettingsWayTest, LinksAreCheckedAlongTheWholeWay) {
  expect_ways({
      {"link through a folder writable by all",
       {"/cfg", "/shared", "/private"},
       {{"/cfg/.env", "../shared/hop"}, {"/shared/hop", "/private/.env"}},
       {{"/shared", 0777}},
       "",
       "/shared"},
      {"link whose target lies below a folder writable by all",
       {"/cfg", "/open", "/open/in"},
       {{"/cfg/.env", "/open/in/.env"}},
       {{"/open", 0777}},
       "",
       "/open"},
      {"folder reached by .. writable by all",
       {"/cfg", "/up", "/up/in"},
       {{"/cfg/.env", "../up/in/../in/.env"}},
       {{"/up", 0777}},
       "",
       "/up"},
  });
}

TEST_F(SettingsWayTest, StickyFolderAndFoldersAboveHomeAreUsed) {
  expect_ways({
      {"sticky folder writable by all", {"/cfg", "/cfg/app"}, {}, {{"/cfg", 01777}}, "", ""},
      {"folder above the home folder writable by all",
       {"/above", "/above/home", "/above/home/cfg"},
       {},
       {{"/above", 0777}},
       "/above/home",
       ""},
  });
}

// Who can write is what the kernel grants: ACL entries within their mask count, a group counts
// as the player's own only when no other user holds it, and the same rule holds for every
// folder and for the file.
TEST_F(SettingsWayTest, WhoCanWriteIsWhatTheKernelGrants) {
  const uid_t me = geteuid();
  expect_ways({
      {"ACL entry letting another user write a folder on the way",
       {"/cfg", "/cfg/app"},
       {},
       {},
       "",
       "/cfg",
       {},
       {{"/cfg", acl_with({{ACL_USER, 7, OTHER_ID}}, 7)}}},
      {"ACL entry of another user held back by the mask",
       {"/cfg", "/cfg/app"},
       {},
       {},
       "",
       "",
       {},
       {{"/cfg", acl_with({{ACL_USER, 7, OTHER_ID}}, 5)}}},
      {"ACL entry of the player",
       {"/cfg", "/cfg/app"},
       {},
       {},
       "",
       "",
       {},
       {{"/cfg", acl_with({{ACL_USER, 7, me}}, 7)}}},
      {"ACL entry of a group another user holds",
       {"/cfg", "/cfg/app"},
       {},
       {},
       "",
       "/cfg",
       {},
       {{"/cfg", acl_with({{ACL_GROUP, 7, OTHER_ID}}, 7)}}},
      {"ACL entry of a group nobody holds",
       {"/cfg", "/cfg/app"},
       {},
       {},
       "",
       "",
       {},
       {{"/cfg", acl_with({{ACL_GROUP, 7, NOBODYS_GROUP}}, 7)}}},
      {"ACL entry on the settings folder",
       {"/cfg", "/cfg/app"},
       {},
       {},
       "",
       "/cfg/app",
       {},
       {{"/cfg/app", acl_with({{ACL_USER, 7, OTHER_ID}}, 7)}}},
      {"ACL entry on the settings file",
       {"/cfg", "/cfg/app"},
       {},
       {},
       "",
       "/cfg/app/.env",
       {},
       {{"/cfg/app/.env", acl_with({{ACL_USER, 6, OTHER_ID}}, 6)}}},
      {"ACL entry on the home folder",
       {"/home", "/home/cfg"},
       {},
       {},
       "/home",
       "/home",
       {},
       {{"/home", acl_with({{ACL_USER, 7, OTHER_ID}}, 7)}}},
      // umask 002 with a private group: mkdir -p and an editor make these modes.
      {"group-writable folders and file of a group nobody else holds",
       {"/cfg", "/cfg/app"},
       {},
       {{"/cfg", 0775}, {"/cfg/app", 0775}, {"/cfg/app/.env", 0664}},
       "",
       "",
       {{"/cfg", NOBODYS_GROUP}, {"/cfg/app", NOBODYS_GROUP}, {"/cfg/app/.env", NOBODYS_GROUP}}},
      {"folder on the way writable by a group another user holds",
       {"/cfg", "/cfg/app"},
       {},
       {{"/cfg", 0775}},
       "",
       "/cfg",
       {{"/cfg", OTHER_ID}}},
      {"settings folder writable by a group another user holds",
       {"/cfg", "/cfg/app"},
       {},
       {{"/cfg/app", 0770}},
       "",
       "/cfg/app",
       {{"/cfg/app", OTHER_ID}}},
      {"settings file writable by a group another user holds",
       {"/cfg", "/cfg/app"},
       {},
       {{"/cfg/app/.env", 0660}},
       "",
       "/cfg/app/.env",
       {{"/cfg/app/.env", OTHER_ID}}},
      {"home that is a link into a folder writable by all",
       {"/open", "/open/home", "/open/home/cfg"},
       {{"/home", "/open/home"}},
       {{"/open", 0777}},
       "/home",
       "/open",
       {},
       {},
       "/home/cfg/.env"},
      {"home that is a link into private folders",
       {"/own", "/own/home", "/own/home/cfg"},
       {{"/home", "/own/home"}},
       {},
       "/home",
       "",
       {},
       {},
       "/home/cfg/.env"},
  });
}

TEST_F(FilesTest, CreateNeverReplacesWhatIsThere) {
  const std::string path = dir_ + "/.env";
  EXPECT_TRUE(create_file_atomically(path, "A=1\n"));
  EXPECT_EQ(read(path), "A=1\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // What appeared after the file was found missing stays as it is.
  EXPECT_FALSE(create_file_atomically(path, "B=2\n"));
  EXPECT_EQ(read(path), "A=1\n");
  // A dangling link's target is made.
  fs::create_symlink("target", dir_ + "/link");
  EXPECT_TRUE(create_file_atomically(dir_ + "/link", "D=4\n"));
  EXPECT_EQ(read(dir_ + "/target"), "D=4\n");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".env", "link", "target"}));
}

// A name beside the settings file before a save, and whether the save's cleanup removes it.
struct BesideCase {
  std::string name;
  std::function<bool(const std::string& path)> make;
  bool minutes_old;
  bool removed;
};

bool make_file(const std::string& path) {
  std::ofstream(path) << "OLD=1\n";
  return fs::is_regular_file(path);
}

// Whether the process `pid` waits for a lock, as the kernel shows it: a line of /proc/locks
// with "->" names the process that waits.
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, holder;
    if (fields >> number >> arrow >> kind >> advisory >> mode >> holder && arrow == "->" &&
        holder == std::to_string(pid))
      return true;
  }
  return false;
}

// The exit status of a child, or -1 when it ended otherwise (killed by its alarm, say).
int exit_status_of(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// Whoever may read the settings folder and the file can lock them (flock needs no more than a
// descriptor); the save's lock is neither, so it is taken whatever they hold. In a child, so
// that a lock that waits for ever fails the test instead of hanging it.
TEST_F(FilesTest, SaveLockIsTakenWhateverOthersLockOfTheFileOrItsFolder) {
  const std::string path = dir_ + "/.env";
  const std::vector<std::vector<std::string>> locked = {{dir_}, {path}, {dir_, path}, {}};
  for (const std::vector<std::string>& names : locked) {
    SCOPED_TRACE(testing::PrintToString(names));
    write(path, "A=1\n");
    std::vector<int> held;
    for (const std::string& name : names) {
      held.push_back(open(name.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(held.back(), 0) << name;
      ASSERT_EQ(flock(held.back(), LOCK_EX), 0) << name;
    }
    for (const bool file_there : {true, false}) {
      if (!file_there)
        fs::remove(path);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        alarm(30);
        bool made = false;
        {
          const SettingsLock lock(path);
          made = fs::exists(lock.lock_path);
        }
        _exit(made ? 0 : 2);
      }
      EXPECT_EQ(exit_status_of(child), 0) << (file_there ? "with the file" : "without it");
      // Nothing is left beside the file once the lock is let go.
      EXPECT_EQ(names_in(dir_),
                file_there ? std::vector<std::string>{".env"} : std::vector<std::string>{});
    }
    for (int fd : held)
      close(fd);
  }
}

// A second run waits while the first holds the lock, and takes it once the first lets it go.
// The order is what the kernel shows (the second waiting) and what the second writes.
TEST_F(FilesTest, SavesAtOnceTakeTurnsUnderTheLock) {
  const AlarmGuard alarm_guard(60);
  const std::string path = dir_ + "/.env";
  write(path, "A=1\n");
  int taken[2];
  ASSERT_EQ(pipe(taken), 0);
  std::optional<SettingsLock> first(std::in_place, path);
  const pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    // The first's descriptor, shared by fork, would hold its lock for as long as this lives.
    close(first->fd);
    close(taken[0]);
    bool told = false;
    {
      const SettingsLock lock(path);
      told = ::write(taken[1], "x", 1) == 1;
    }
    _exit(told ? 0 : 1);
  }
  close(taken[1]);
  while (!waits_for_a_lock(second))
    usleep(1000);
  ASSERT_EQ(fcntl(taken[0], F_SETFL, O_NONBLOCK), 0);
  char seen = 0;
  EXPECT_EQ(::read(taken[0], &seen, 1), -1) << "the second took the lock the first held";
  ASSERT_EQ(fcntl(taken[0], F_SETFL, 0), 0);
  first.reset();
  EXPECT_EQ(::read(taken[0], &seen, 1), 1);
  close(taken[0]);
  EXPECT_EQ(exit_status_of(second), 0);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{".env"});
}

// The lock file is one that only the player can open: another user who may read the settings
// folder and file cannot open it, so cannot hold it. Runs as root only, to be that other user.
TEST_F(FilesTest, OtherUsersCannotOpenTheSaveLock) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can run a check as another user";
  const std::string folder = dir_ + "/myapp";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string path = folder + "/.env";
  write(path, "A=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  for (const mode_t umask_in_use : {022, 0}) {
    SCOPED_TRACE(umask_in_use);
    umask(umask_in_use);
    const SettingsLock lock(path);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{".env", ".env.klevarin-lock"}));
    EXPECT_EQ(mode_of(lock.lock_path), 0600u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 ||
          setuid(UNPRIVILEGED_ID) != 0)
        _exit(2);
      // The settings file can be opened, as any reader can; the lock file cannot.
      const bool reads_file = open(path.c_str(), O_RDONLY) >= 0;
      const int opened = open(lock.lock_path.c_str(), O_RDONLY);
      _exit(reads_file && opened < 0 && errno == EACCES ? 0 : 1);
    }
    EXPECT_EQ(exit_status_of(child), 0);
  }
}

// A lock file that others could open is not used: whoever holds it could stop every save. Only
// the player or root can leave one in the settings folder, which the check makes sure of.
TEST_F(FilesTest, SaveLockRefusesALockFileOthersCouldOpen) {
  const std::string path = dir_ + "/.env";
  const std::string lock_path = dir_ + "/.env.klevarin-lock";
  const std::string refused = "設定ファイルの保存に使うロックファイル「" + lock_path +
                              "」を使えませんでした。\n"
                              "自分だけが読み書きできる通常のファイルではありません。\n"
                              "このままでは、ほかのユーザーに保存を止められるおそれがあるため、"
                              "保存しませんでした。\n"
                              "別の場所へ移すか削除してから、klevarin をもう一度起動してください。";
  struct Case {
    std::string name;
    std::function<bool()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"readable by all",
       [&] { return make_file(lock_path) && chmod(lock_path.c_str(), 0644) == 0; }, refused},
      {"readable by the group",
       [&] { return make_file(lock_path) && chmod(lock_path.c_str(), 0640) == 0; }, refused},
      {"a FIFO", [&] { return mkfifo(lock_path.c_str(), 0600) == 0; }, refused},
      {"a link to a private file",
       [&] {
         return make_file(dir_ + "/elsewhere") && symlink("elsewhere", lock_path.c_str()) == 0;
       },
       refused},
      {"a folder", [&] { return mkdir(lock_path.c_str(), 0700) == 0; },
       "設定ファイルの保存に使うロックファイル「" + lock_path +
           "」を使えませんでした。\n同じ名前のフォルダがあります。\n"
           "別の場所へ移すか削除してから、klevarin をもう一度起動してください。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(path, "A=1\n");
    ASSERT_TRUE(c.make());
    const AlarmGuard alarm_guard(30);
    EXPECT_EQ(message_of([](const std::string& p) { SettingsLock lock(p); }, path), c.message);
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock_path))) << "left as it was";
    fs::remove_all(lock_path);
    fs::remove_all(dir_ + "/elsewhere");
  }
}

TEST_F(FilesTest, SaveRemovesOnlyTemporaryFilesThatAKilledSaveLeft) {
  auto hard_linked = [](const std::string& path) {
    return make_file(path) && link(path.c_str(), (path + "-second-name").c_str()) == 0;
  };
  // Only root can give a file to another user.
  auto of_another_user = [](const std::string& path) {
    return geteuid() == 0 && make_file(path) &&
           chown(path.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) == 0;
  };
  const std::vector<BesideCase> cases = {
      {".env.klevarin-save.AbC123", make_file, true, true},
      {".env.klevarin-save.zzzzzz", make_file, true, true},
      // A save running now (of an older version, without the lock) may be writing it.
      {".env.klevarin-save.Fresh1", make_file, false, false},
      // Linked into place by a create that was killed before it removed its own name.
      {".env.klevarin-save.Linked", hard_linked, true, false},
      {".env.klevarin-save.Others", of_another_user, true, false},
      {".env.klevarin-save.Folder",
       [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }, true, false},
      {".env.klevarin-save.Link12",
       [](const std::string& path) { return symlink("elsewhere", path.c_str()) == 0; }, true,
       false},
      // Other programs' files, also those named as the save named its files before.
      {"..env.AbC123", make_file, true, false},
      {"..env.backup", make_file, true, false},
      {".env.sample", make_file, true, false},
      {".env.klevarin-save.AbC12", make_file, true, false},
      {".env.klevarin-save.AbC1234", make_file, true, false},
      {".env.klevarin-save.AbC-12", make_file, true, false},
      {".other.klevarin-save.AbC123", make_file, true, false},
  };
  const std::string folder = dir_ + "/cfg";
  for (const bool replacing : {true, false}) {
    SCOPED_TRACE(replacing ? "replace" : "create");
    fs::remove_all(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::vector<std::string> expected = {".env"};
    for (const BesideCase& c : cases) {
      const std::string path = folder + "/" + c.name;
      if (!c.make(path)) {
        ASSERT_NE(geteuid(), 0u) << "could not make " << c.name;
        fs::remove(path);
        continue;
      }
      const timespec minutes_ago = {time(nullptr) - 6 * 60, 0};
      const timespec times[2] = {minutes_ago, minutes_ago};
      ASSERT_EQ(
          utimensat(AT_FDCWD, path.c_str(), c.minutes_old ? times : nullptr, AT_SYMLINK_NOFOLLOW),
          0);
      if (!c.removed)
        expected.push_back(c.name);
      if (fs::exists(path + "-second-name"))
        expected.push_back(c.name + "-second-name");
    }
    std::sort(expected.begin(), expected.end());
    if (replacing) {
      write(folder + "/.env", "A=1\n");
      replace_file_atomically(folder + "/.env", "B=2\n");
    } else {
      EXPECT_TRUE(create_file_atomically(folder + "/.env", "B=2\n"));
    }
    EXPECT_EQ(names_in(folder), expected);
    EXPECT_EQ(read(folder + "/.env"), "B=2\n");
  }
}

}  // namespace
