// Small file-system helpers for the settings file: private directories and files, whole-file
// reads and atomic replacement.
#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <vector>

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

// Closes and deletes a temporary file unless it has been renamed into place. It is made before
// the file, holding the name's template, so it owns the file from the moment mkostemp makes it.
struct TempFileGuard {
  explicit TempFileGuard(std::string name_template) : path(std::move(name_template)) {}
  ~TempFileGuard() {
    if (fd >= 0) {
      close(fd);
    }
    if (created && !renamed) {
      unlink(path.c_str());
    }
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  std::string path;
  int fd = -1;
  bool created = false;
  bool renamed = false;
};

[[noreturn]] void fail_with_errno(FileAction action, const std::string& path, int error_number) {
  throw FileError({FileProblem::system_error, action, path, error_number});
}

// Where the settings file is something other than a regular file (behind a link, maybe).
[[noreturn]] void fail_not_regular(const std::string& path, mode_t mode) {
  struct stat link_info;
  const bool is_link = lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode);
  throw FileError({FileProblem::not_regular, FileAction::read_file, path, 0, mode, is_link});
}

// The folder that check_settings_private starts at when the path lies inside it.
std::string& home_folder_in_use() {
  static std::string home;
  return home;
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
      fail_with_errno(FileAction::write_file, path, errno);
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
      fail_with_errno(FileAction::write_file, path, ELOOP);
    }
    if (!target->empty() && (*target)[0] == '/') {
      current = *target;
    } else {
      current = join_path(directory_of(current), *target);
    }
  }
}

// True when this call created the directory.
bool make_directory(const std::string& path, FileAction action, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    fail_with_errno(action, path, errno);
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      throw FileError({FileProblem::dangling_link, action, path});
    }
    fail_with_errno(action, path, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    throw FileError({FileProblem::not_a_folder, action, path, 0, info.st_mode});
  }
  return false;
}

// The settings file's status after following links, or nothing when there is no file there.
// Anything there but a regular file is refused.
std::optional<struct stat> regular_file_status(const std::string& path, FileAction action) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    // A parent that is a file, not a directory, holds no settings file either.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    fail_with_errno(action, path, errno);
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

// A group-writable folder on the way is writable only by the player when its group is the
// player's own private group (the group of the player's name, the primary one, with nobody else
// in it): a umask of 002 gives folders such as ~/.config that mode.
bool is_players_own_group(gid_t group_id) {
  const struct passwd* user = getpwuid(geteuid());
  if (user == nullptr || user->pw_name == nullptr || user->pw_gid != group_id)
    return false;
  const struct group* group = getgrgid(group_id);
  if (group == nullptr || group->gr_name == nullptr ||
      std::strcmp(group->gr_name, user->pw_name) != 0)
    return false;
  for (char** member = group->gr_mem; *member != nullptr; ++member)
    if (std::strcmp(*member, user->pw_name) != 0)
      return false;
  return true;
}

// A folder on the way may also be one others may write where the sticky bit keeps them from
// renaming or removing what is not theirs (/tmp); what it holds is checked for its owner next.
bool is_changeable_by_others(const struct stat& info, SettingsPlace place) {
  if (place != SettingsPlace::folder_on_the_way)
    return is_writable_by_others(info);
  if ((info.st_mode & S_ISVTX) != 0)
    return false;
  return (info.st_mode & S_IWOTH) != 0 ||
         ((info.st_mode & S_IWGRP) != 0 && !is_players_own_group(info.st_gid));
}

// Throws when the place at `path`, whose status is `info`, may be changed by someone else.
void check_status_not_changeable_by_others(const std::string& path, const struct stat& info,
                                           SettingsPlace place) {
  if (is_owned_by_others(info))
    throw FileError({FileProblem::owned_by_other, FileAction::read_file, path, 0, info.st_mode,
                     false, place, info.st_uid, user_name()});
  if (is_changeable_by_others(info, place))
    throw FileError({FileProblem::writable_by_others, FileAction::read_file, path, 0, info.st_mode,
                     false, place});
}

// The folder in which the names of `path` are looked up first: the home folder when the path
// lies inside it, since the folders above it are not walked, else the root (or the working
// folder). The names below it are pushed onto `pending`, the next one last.
std::string walk_start(const std::string& path, const std::string& home,
                       std::vector<std::string>& pending) {
  std::string start = path.starts_with('/') ? "/" : ".";
  std::string_view rest = path;
  if (home.starts_with('/') && path.starts_with(home) &&
      (path.size() == home.size() || path[home.size()] == '/')) {
    start = home;
    rest.remove_prefix(home.size());
  }
  const std::size_t first_new = pending.size();
  for (std::size_t begin = 0; begin < rest.size();) {
    std::size_t end = std::min(rest.find('/', begin), rest.size());
    if (end > begin)
      pending.emplace_back(rest.substr(begin, end - begin));
    begin = end + 1;
  }
  std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_new), pending.end());
  return start;
}

std::string parent_folder(const std::string& folder) {
  if (folder == "/")
    return folder;
  if (folder == "." || folder.ends_with("/..") || folder == "..")
    return join_path(folder, "..");
  return directory_of(folder);
}

// Throws when the folder `folder` may be changed by someone else (links followed).
void check_folder(const std::string& folder, SettingsPlace place) {
  struct stat info;
  if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    check_status_not_changeable_by_others(folder, info, place);
}

}  // namespace

// As OpenSSH's StrictModes: each name on the way to the file, links followed by hand, is
// looked up in a folder that only the player (or root) can change, so nobody else can swap
// anything between this check and the use.
void check_settings_private(const std::string& path) {
  const std::string& home = home_folder_in_use();
  std::vector<std::string> pending;
  std::string folder = walk_start(path, home, pending);
  for (int hops = 0; !pending.empty();) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".")
      continue;
    if (name == "..") {
      folder = parent_folder(folder);
      continue;
    }
    const std::string next = join_path(folder, name);
    struct stat info;
    const bool found = lstat(next.c_str(), &info) == 0;
    const bool is_link = found && S_ISLNK(info.st_mode);
    check_folder(folder, pending.empty() && !is_link ? SettingsPlace::settings_folder
                                                     : SettingsPlace::folder_on_the_way);
    if (!found)
      return;
    if (is_link) {
      // A loop is left to the open, which reports it.
      std::optional<std::string> target = read_link(next);
      if (!target || ++hops > MAX_LINK_HOPS)
        return;
      if (target->starts_with('/'))
        folder = walk_start(*target, home, pending);
      else
        walk_start("./" + *target, "", pending);
      continue;
    }
    if (pending.empty() && S_ISREG(info.st_mode))
      check_status_not_changeable_by_others(next, info, SettingsPlace::file);
    if (!S_ISDIR(info.st_mode))
      return;
    folder = next;
  }
}

void set_home_folder(std::string home) {
  home_folder_in_use() = std::move(home);
}

void make_private_directories(const std::string& path) {
  std::string directory = path;
  while (directory.size() > 1 && directory.back() == '/') {
    directory.pop_back();
  }
  if (directory.empty()) {
    fail_with_errno(FileAction::make_settings_folder, path, ENOENT);
  }
  for (std::size_t slash = directory.find('/', 1); slash != std::string::npos;
       slash = directory.find('/', slash + 1)) {
    if (directory[slash - 1] != '/') {
      make_directory(directory.substr(0, slash), FileAction::make_folder, 0777);
    }
  }
  if (make_directory(directory, FileAction::make_settings_folder, 0700)) {
    // The umask may have taken away the owner's own bits.
    if (chmod(directory.c_str(), 0700) != 0) {
      fail_with_errno(FileAction::make_settings_folder, directory, errno);
    }
  }
}

void create_private_file_if_missing(const std::string& path) {
  int fd = open_retrying(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Also when `path` is a link, even a dangling one: O_EXCL never follows it. What is there
    // is left as it is, but only a regular file will do.
    if (errno == EEXIST) {
      regular_file_status(path, FileAction::create_file);
      return;
    }
    fail_with_errno(FileAction::create_file, path, errno);
  }
  ScopedFd file(fd);
  if (fchmod(file.fd, 0600) != 0) {
    fail_with_errno(FileAction::create_file, path, errno);
  }
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  check_settings_private(path);
  // Checked before opening, since opening a device can itself have effects.
  if (!regular_file_status(path, FileAction::read_file)) {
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
      regular_file_status(path, FileAction::read_file);
    }
    fail_with_errno(FileAction::read_file, path, open_error);
  }
  ScopedFd file(fd);
  struct stat info;
  if (fstat(file.fd, &info) != 0) {
    fail_with_errno(FileAction::read_file, path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    fail_not_regular(path, info.st_mode);
  }
  // What was opened may not be what was checked: a folder others can change lets them swap it.
  check_status_not_changeable_by_others(path, info, SettingsPlace::file);
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t length = read(file.fd, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_with_errno(FileAction::read_file, path, errno);
    }
    if (length == 0) {
      return contents;
    }
    contents.append(buffer, static_cast<std::size_t>(length));
  }
}

namespace {

// The random part that mkostemp puts in place of the template's XXXXXX.
const std::size_t TEMP_SUFFIX_LENGTH = 6;

// The start of the names of the temporary files for `target`, in its own directory: rename()
// is only atomic within one file system. The stem is cut so that a long file name still leaves
// room for the random suffix.
std::string temp_prefix(const std::string& target) {
  return "." + base_name(target).substr(0, TEMP_NAME_STEM_MAX) + ".";
}

// What mkostemp makes a temporary file's name of for `target`.
std::string temp_template(const std::string& target) {
  return join_path(directory_of(target), temp_prefix(target) + "XXXXXX");
}

// Removes the temporary files for the same file that an earlier save left when it was killed
// part way: names as mkostemp makes them from the template, regular files of this user's. No
// one else can put a file there, the folder having been checked.
void remove_stale_temp_files(const std::string& directory, const std::string& prefix) {
  DIR* folder = opendir(directory.c_str());
  if (folder == nullptr) {
    return;
  }
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name = entry->d_name;
    struct stat info;
    if (name.size() == prefix.size() + TEMP_SUFFIX_LENGTH && name.starts_with(prefix) &&
        std::all_of(name.end() - TEMP_SUFFIX_LENGTH, name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }) &&
        fstatat(dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
      unlinkat(dirfd(folder), entry->d_name, 0);
    }
  }
  closedir(folder);
}

// Writes `contents` into a new private file beside `target`, flushed to disk and closed.
void write_temp_file(TempFileGuard& temp, const std::string& target, std::string_view contents) {
  do {
    // A failed mkostemp may leave the template changed.
    std::fill(temp.path.end() - TEMP_SUFFIX_LENGTH, temp.path.end(), 'X');
    temp.fd = mkostemp(temp.path.data(), O_CLOEXEC);
  } while (temp.fd < 0 && errno == EINTR);
  if (temp.fd < 0) {
    fail_with_errno(FileAction::write_file, target, errno);
  }
  temp.created = true;
  if (!write_all(temp.fd, contents)) {
    fail_with_errno(FileAction::write_file, target, errno);
  }
  if (fchmod(temp.fd, 0600) != 0) {
    fail_with_errno(FileAction::write_file, target, errno);
  }
  if (fsync(temp.fd) != 0) {
    fail_with_errno(FileAction::write_file, target, errno);
  }
  // A failed close can report a lost write; it is not retried since the descriptor is gone.
  int closed = close(temp.fd);
  temp.fd = -1;
  if (closed != 0) {
    fail_with_errno(FileAction::write_file, target, errno);
  }
}

// Makes a rename or a link itself survive a crash. This is best effort: the new contents are
// already in place, and reporting a failure now would wrongly suggest the old file is still there.
void sync_directory(const std::string& directory) {
  int directory_fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    ScopedFd directory_file(directory_fd);
    fsync(directory_file.fd);
  }
}

// The guard of a temporary file beside `target` that holds `contents`, written and closed.
// Whatever an earlier save killed part way left there is removed first.
void prepare_temp_file(TempFileGuard& temp, const std::string& target, std::string_view contents) {
  const std::string directory = directory_of(target);
  const std::string prefix = temp_prefix(target);
  remove_stale_temp_files(directory, prefix);
  write_temp_file(temp, target, contents);
}

}  // namespace

void replace_file_atomically(const std::string& path, std::string_view contents) {
  check_settings_private(path);
  const std::string target = resolve_links(path);
  // stat() follows the same links, and naming `path` lets the message tell of the link.
  std::optional<struct stat> existing = regular_file_status(path, FileAction::write_file);
  // The owner's write bit is the owner's say, also for root, whom access(2) would let through.
  if (existing && (existing->st_mode & S_IWUSR) == 0) {
    throw FileError({FileProblem::owner_cannot_write, FileAction::write_file, target});
  }
  TempFileGuard temp(temp_template(target));
  prepare_temp_file(temp, target, contents);
  if (rename(temp.path.c_str(), target.c_str()) != 0) {
    fail_with_errno(FileAction::write_file, target, errno);
  }
  temp.renamed = true;
  sync_directory(directory_of(target));
}

bool create_file_atomically(const std::string& path, std::string_view contents) {
  check_settings_private(path);
  const std::string target = resolve_links(path);
  TempFileGuard temp(temp_template(target));
  prepare_temp_file(temp, target, contents);
  // Unlike rename(), link() never replaces what is there: a file that appeared since is kept.
  if (link(temp.path.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) {
      return false;
    }
    fail_with_errno(FileAction::write_file, target, errno);
  }
  sync_directory(directory_of(target));
  return true;
}
