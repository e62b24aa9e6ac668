// Tests of the file-system helpers for the settings file against real directories and files.
#include "files.h"

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A way to the settings file: folders and links made below a scratch root, some folders then
// opened to others, and the folder the check must name.
struct WayCase {
  std::string name;
  std::vector<std::string> folders;                        // made 0700 first, in order
  std::vector<std::pair<std::string, std::string>> links;  // name, target
  std::vector<std::pair<std::string, mode_t>> modes;       // then changed
  std::string home;                                        // HOME, below dir_
  std::string refused;  // the folder named, below dir_; empty when the settings are used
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
      const std::string path =
          c.links.empty() ? last_folder + "/.env" : root + c.links.front().first;
      const std::string target = fs::weakly_canonical(path);
      write(target, "A=1\n");
      chmod(target.c_str(), 0600);
      for (const auto& [folder, mode] : c.modes) {
        ASSERT_EQ(chmod((root + folder).c_str(), mode), 0);
      }
      ScopedHomeFolder home(c.home.empty() ? "/nonexistent" : root + c.home);
      const std::string read_message =
          message_of([](const std::string& p) { read_file_if_exists(p); }, path);
      const std::string save_message =
          message_of([](const std::string& p) { replace_file_atomically(p, "B=2\n"); }, path);
      if (c.refused.empty()) {
        EXPECT_EQ(read_message, "(no exception)");
        EXPECT_EQ(save_message, "(no exception)");
        EXPECT_EQ(read(target), "B=2\n");
      } else {
        EXPECT_EQ(read_message, others_may_write_folder(root + c.refused));
        EXPECT_EQ(save_message, others_may_write_folder(root + c.refused));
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

TEST_F(FilesTest, SaveRemovesTemporaryFilesThatAKilledSaveLeft) {
  // Named as mkostemp names them for this file: removed. Anything else stays.
  const std::vector<std::string> stale = {"..env.AbC123", "..env.zzzzzz"};
  const std::vector<std::string> kept = {"..env.AbC12", "..env.AbC1234", "..env.AbC-12",
                                         ".other.AbC123", "..env.AbC123x"};
  for (const std::string& name : stale) {
    write(dir_ + "/" + name, "OLD=1\n");
  }
  for (const std::string& name : kept) {
    write(dir_ + "/" + name, "KEEP=1\n");
  }
  ASSERT_EQ(mkdir((dir_ + "/..env.Folder").c_str(), 0700), 0);
  std::vector<std::string> expected = kept;
  expected.push_back(".env");
  expected.push_back("..env.Folder");
  std::sort(expected.begin(), expected.end());

  replace_file_atomically(dir_ + "/.env", "A=1\n");
  EXPECT_EQ(names_in(dir_), expected);
  EXPECT_EQ(read(dir_ + "/.env"), "A=1\n");

  write(dir_ + "/" + stale[0], "OLD=1\n");
  fs::remove(dir_ + "/.env");
  EXPECT_TRUE(create_file_atomically(dir_ + "/.env", "B=2\n"));
  EXPECT_EQ(names_in(dir_), expected);
}

}  // namespace
