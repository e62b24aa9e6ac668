// Small file-system helpers for the settings file: private directories and files, whole-file
// reads and atomic replacement.
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "file_errors.h"

namespace {

// Keeps temporary names within NAME_MAX whatever the file is called: the pattern adds 8 bytes.
const std::size_t TEMP_NAME_STEM_MAX = 32;

// Linux gives up after 40 links too, so a chain the kernel would accept is accepted here.
const int MAX_LINK_HOPS = 40;

// Closes a file descriptor when the scope that opened it ends, also by an exception.
struct ScopedFd {
  explicit ScopedFd(int descriptor) : fd(descriptor) {}
  ~ScopedFd() {
    if (fd >= 0) {
      close(fd);
    }
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int fd;
};

// Closes and deletes a temporary file unless it has been renamed into place.
struct TempFileGuard {
  TempFileGuard(std::string file_path, int descriptor)
      : path(std::move(file_path)), fd(descriptor) {}
  ~TempFileGuard() {
    if (fd >= 0) {
      close(fd);
    }
    if (!renamed) {
      unlink(path.c_str());
    }
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  std::string path;
  int fd;
  bool renamed = false;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// False with errno set on failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (written == 0) {
      // Would otherwise loop forever.
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& directory, const std::string& name) {
  if (directory == ".") {
    return name;
  }
  if (!directory.empty() && directory.back() == '/') {
    return directory + name;
  }
  return directory + "/" + name;
}

// The target of a symbolic link, or nothing when `path` is not a link or does not exist.
std::optional<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      if (errno == EINVAL || errno == ENOENT) {
        return std::nullopt;
      }
      throw_file_error(WRITE_FILE, path, errno);
    }
    // readlink truncates silently; a full buffer may mean a longer target.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The path that finally names the file. Renaming over a link would replace the link itself,
// so the chain is followed by hand; the end of a dangling link is where the file is created.
std::string resolve_links(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    std::optional<std::string> target = read_link(current);
    if (!target) {
      return current;
    }
    if (hops == MAX_LINK_HOPS) {
      throw_file_error(WRITE_FILE, path, ELOOP);
    }
    if (!target->empty() && (*target)[0] == '/') {
      current = *target;
    } else {
      current = join_path(directory_of(current), *target);
    }
  }
}

// True when this call created the directory.
bool make_directory(const std::string& path, const Action& action, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    throw_file_error(action, path, errno);
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      throw_file_error_because(
          action, path,
          std::string("同じ名前の、リンク先が存在しないシンボリックリンクがあります。\n") +
              MOVE_OR_REMOVE);
    }
    throw_file_error(action, path, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    throw_file_error_because(
        action, path,
        std::string("同じ名前の") + file_kind(info.st_mode) + "があります。\n" + MOVE_OR_REMOVE);
  }
  return false;
}

// The settings file's status after following links, or nothing when there is no file there.
// Anything there but a regular file is refused.
std::optional<struct stat> regular_file_status(const std::string& path, const Action& action) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    // A parent that is a file, not a directory, holds no settings file either.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    throw_file_error(action, path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    fail_not_regular(path, info.st_mode);
  }
  return info;
}

// Who may change what the program reads from the settings: only the user running it, and
// root, who can change anything anyway. A line such as OPENAI_BASE_URL or OPENSSL_CONF from
// anyone else would send the key, or the connection's secrets, where they choose.
bool is_owned_by_others(const struct stat& info) {
  return info.st_uid != geteuid() && info.st_uid != 0;
}

bool is_writable_by_others(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string user_name() {
  const struct passwd* user = getpwuid(geteuid());
  return user != nullptr && user->pw_name != nullptr ? user->pw_name : std::to_string(geteuid());
}

// Throws when the folder or file at `path`, whose status is `info`, may be changed by someone
// else.
void check_status_not_changeable_by_others(const std::string& path, const struct stat& info,
                                           bool is_folder) {
  const std::string subject = is_folder ? "設定フォルダ「" : "設定ファイル「";
  const std::string risk =
      "\nこのままでは、APIキーの送り先などをほかのユーザーに書き換えられるおそれがあるため、"
      "使いませんでした。\n";
  if (is_owned_by_others(info)) {
    throw std::runtime_error(subject + path + "」の所有者が、ほかのユーザー（uid " +
                             std::to_string(info.st_uid) + "）になっています。" + risk +
                             "中身を確認してから、所有者を自分に変えるか（sudo chown " +
                             user_name() + " " + path +
                             "）、削除して、klevarin をもう一度起動してください。");
  }
  if (is_writable_by_others(info)) {
    throw std::runtime_error(
        subject + path + "」のアクセス権が、ほかのユーザーも書き込めるものになっています。" + risk +
        "中身を確認してから、アクセス権を直して（chmod " + (is_folder ? "700 " : "600 ") + path +
        "）、klevarin をもう一度起動してください。");
  }
}

// The same for the folder or file at `path` (links followed). Anything of another kind is left
// to the checks that refuse it with their own message.
void check_not_changeable_by_others(const std::string& path, bool is_folder) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && (is_folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)))
    check_status_not_changeable_by_others(path, info, is_folder);
}

}  // namespace

void check_settings_private(const std::string& path) {
  const std::string folder = directory_of(path);
  check_not_changeable_by_others(folder, true);
  check_not_changeable_by_others(path, false);
  // Through a link, the folder that holds the file itself counts too.
  struct stat link_info;
  if (lstat(path.c_str(), &link_info) != 0 || !S_ISLNK(link_info.st_mode))
    return;
  const std::string target_folder = directory_of(resolve_links(path));
  if (target_folder != folder)
    check_not_changeable_by_others(target_folder, true);
}

void make_private_directories(const std::string& path) {
  std::string directory = path;
  while (directory.size() > 1 && directory.back() == '/') {
    directory.pop_back();
  }
  if (directory.empty()) {
    throw_file_error(MAKE_SETTINGS_DIRECTORY, path, ENOENT);
  }
  for (std::size_t slash = directory.find('/', 1); slash != std::string::npos;
       slash = directory.find('/', slash + 1)) {
    if (directory[slash - 1] != '/') {
      make_directory(directory.substr(0, slash), MAKE_PARENT_DIRECTORY, 0777);
    }
  }
  if (make_directory(directory, MAKE_SETTINGS_DIRECTORY, 0700)) {
    // The umask may have taken away the owner's own bits.
    if (chmod(directory.c_str(), 0700) != 0) {
      throw_file_error(MAKE_SETTINGS_DIRECTORY, directory, errno);
    }
  }
}

void create_private_file_if_missing(const std::string& path) {
  int fd = open_retrying(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Also when `path` is a link, even a dangling one: O_EXCL never follows it. What is there
    // is left as it is, but only a regular file will do.
    if (errno == EEXIST) {
      regular_file_status(path, CREATE_FILE);
      return;
    }
    throw_file_error(CREATE_FILE, path, errno);
  }
  ScopedFd file(fd);
  if (fchmod(file.fd, 0600) != 0) {
    throw_file_error(CREATE_FILE, path, errno);
  }
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  check_settings_private(path);
  // Checked before opening, since opening a device can itself have effects.
  if (!regular_file_status(path, READ_FILE)) {
    return std::nullopt;
  }
  // Never blocks, should a FIFO have taken the file's place since the check.
  int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    int open_error = errno;
    // A socket cannot be opened at all.
    if (open_error == ENXIO) {
      regular_file_status(path, READ_FILE);
    }
    throw_file_error(READ_FILE, path, open_error);
  }
  ScopedFd file(fd);
  struct stat info;
  if (fstat(file.fd, &info) != 0) {
    throw_file_error(READ_FILE, path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    fail_not_regular(path, info.st_mode);
  }
  // What was opened may not be what was checked: a folder others can change lets them swap it.
  check_status_not_changeable_by_others(path, info, false);
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t length = read(file.fd, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_file_error(READ_FILE, path, errno);
    }
    if (length == 0) {
      return contents;
    }
    contents.append(buffer, static_cast<std::size_t>(length));
  }
}

void replace_file_atomically(const std::string& path, std::string_view contents) {
  check_settings_private(path);
  const std::string target = resolve_links(path);
  // stat() follows the same links, and naming `path` lets the message tell of the link.
  std::optional<struct stat> existing = regular_file_status(path, WRITE_FILE);
  // The owner's write bit is the owner's say, also for root, whom access(2) would let through.
  if (existing && (existing->st_mode & S_IWUSR) == 0) {
    throw_file_error_because(
        WRITE_FILE, target,
        "所有者に書き込みのアクセス権がないため、ファイルは変更していません。\n"
        "保存するには、chmod u+w でこのファイルへの書き込みを許可してから、klevarin をもう一度"
        "起動してください。");
  }
  const std::string directory = directory_of(target);
  // rename() is only atomic within one file system, hence the target's own directory. The
  // stem is cut so that a long file name still leaves room for the random suffix.
  std::string stem = base_name(target).substr(0, TEMP_NAME_STEM_MAX);
  std::string temp_path = join_path(directory, "." + stem + ".XXXXXX");
  int fd = mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) {
    throw_file_error(WRITE_FILE, target, errno);
  }
  TempFileGuard temp(temp_path, fd);
  if (!write_all(temp.fd, contents)) {
    throw_file_error(WRITE_FILE, target, errno);
  }
  if (fchmod(temp.fd, 0600) != 0) {
    throw_file_error(WRITE_FILE, target, errno);
  }
  if (fsync(temp.fd) != 0) {
    throw_file_error(WRITE_FILE, target, errno);
  }
  // A failed close can report a lost write; it is not retried since the descriptor is gone.
  int closed = close(temp.fd);
  temp.fd = -1;
  if (closed != 0) {
    throw_file_error(WRITE_FILE, target, errno);
  }
  if (rename(temp.path.c_str(), target.c_str()) != 0) {
    throw_file_error(WRITE_FILE, target, errno);
  }
  temp.renamed = true;

  // Makes the rename itself survive a crash. This is best effort: the new contents are already
  // in place, and reporting a failure now would wrongly suggest the old file is still there.
  int directory_fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    ScopedFd directory_file(directory_fd);
    fsync(directory_file.fd);
  }
}
