#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

const char CANNOT_MAKE_DIRECTORY[] = "設定ディレクトリを作成できません";
const char CANNOT_CREATE_FILE[] = "設定ファイルを作成できません";
const char CANNOT_READ_FILE[] = "設定ファイルを読み込めません";
const char CANNOT_WRITE_FILE[] = "設定ファイルを書き込めません";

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

[[noreturn]] void fail(const char* action, const std::string& path, int error_number) {
  throw std::runtime_error(std::string(action) + ": " + path + "（" + error_reason(error_number) +
                           "）");
}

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
      fail(CANNOT_WRITE_FILE, path, errno);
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
      fail(CANNOT_WRITE_FILE, path, ELOOP);
    }
    if (!target->empty() && (*target)[0] == '/') {
      current = *target;
    } else {
      current = join_path(directory_of(current), *target);
    }
  }
}

// True when this call created the directory.
bool make_directory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    fail(CANNOT_MAKE_DIRECTORY, path, errno);
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    fail(CANNOT_MAKE_DIRECTORY, path, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    fail(CANNOT_MAKE_DIRECTORY, path, ENOTDIR);
  }
  return false;
}

}  // namespace

std::string error_reason(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return "アクセスが拒否されました";
    case ENOENT:
      return "ファイルまたはディレクトリが存在しません";
    case ENOTDIR:
      return "ディレクトリではありません";
    case EISDIR:
      return "ディレクトリです";
    case ENOSPC:
      return "ディスクの空き容量が足りません";
    case EROFS:
      return "読み取り専用のファイルシステムです";
    case EDQUOT:
      return "ディスク使用量の上限を超えています";
    case ELOOP:
      return "シンボリックリンクの階層が深すぎます";
    case ENAMETOOLONG:
      return "パス名が長すぎます";
    case EEXIST:
      return "既に存在します";
    default:
      return std::strerror(error_number);
  }
}

void make_private_directories(const std::string& path) {
  std::string directory = path;
  while (directory.size() > 1 && directory.back() == '/') {
    directory.pop_back();
  }
  if (directory.empty()) {
    fail(CANNOT_MAKE_DIRECTORY, path, ENOENT);
  }
  for (std::size_t slash = directory.find('/', 1); slash != std::string::npos;
       slash = directory.find('/', slash + 1)) {
    if (directory[slash - 1] != '/') {
      make_directory(directory.substr(0, slash), 0777);
    }
  }
  if (make_directory(directory, 0700)) {
    // The umask may have taken away the owner's own bits.
    if (chmod(directory.c_str(), 0700) != 0) {
      fail(CANNOT_MAKE_DIRECTORY, directory, errno);
    }
  }
}

void create_private_file_if_missing(const std::string& path) {
  int fd = open_retrying(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Also when `path` is a link, even a dangling one: O_EXCL never follows it.
    if (errno == EEXIST) {
      return;
    }
    fail(CANNOT_CREATE_FILE, path, errno);
  }
  ScopedFd file(fd);
  if (fchmod(file.fd, 0600) != 0) {
    fail(CANNOT_CREATE_FILE, path, errno);
  }
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A parent that is a file, not a directory, holds no settings file either.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    fail(CANNOT_READ_FILE, path, errno);
  }
  ScopedFd file(fd);
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t length = read(file.fd, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(CANNOT_READ_FILE, path, errno);
    }
    if (length == 0) {
      return contents;
    }
    contents.append(buffer, static_cast<std::size_t>(length));
  }
}

void replace_file_atomically(const std::string& path, std::string_view contents) {
  const std::string target = resolve_links(path);
  const std::string directory = directory_of(target);
  // rename() is only atomic within one file system, hence the target's own directory.
  std::string temp_path = join_path(directory, "." + base_name(target) + ".XXXXXX");
  int fd = mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) {
    fail(CANNOT_WRITE_FILE, target, errno);
  }
  TempFileGuard temp(temp_path, fd);
  if (!write_all(temp.fd, contents)) {
    fail(CANNOT_WRITE_FILE, target, errno);
  }
  if (fchmod(temp.fd, 0600) != 0) {
    fail(CANNOT_WRITE_FILE, target, errno);
  }
  if (fsync(temp.fd) != 0) {
    fail(CANNOT_WRITE_FILE, target, errno);
  }
  // A failed close can report a lost write; it is not retried since the descriptor is gone.
  int closed = close(temp.fd);
  temp.fd = -1;
  if (closed != 0) {
    fail(CANNOT_WRITE_FILE, target, errno);
  }
  if (rename(temp.path.c_str(), target.c_str()) != 0) {
    fail(CANNOT_WRITE_FILE, target, errno);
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
