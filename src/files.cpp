// Small file-system helpers for the settings file: private directories and files, whole-file
// reads and atomic replacement.
#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "file_errors.h"

namespace {

// Keeps the save's own names within NAME_MAX whatever the file is called: the temporary files'
// pattern adds 22 bytes.
const std::size_t TEMP_NAME_STEM_MAX = 32;

// What the temporary files' names hold after the file's name, so that no other program's files
// (an editor's "..env.backup", a project's ".env.sample") are ever taken for them.
const std::string_view TEMP_NAME_MARK = ".klevarin-save.";

// A temporary file left this long was left by a save that died: a save takes a moment.
const time_t STALE_TEMP_SECONDS = 5 * 60;

// Linux gives up after 40 links too, so a chain the kernel would accept is accepted here.
const int MAX_LINK_HOPS = 40;

// Calls `call` again while it fails with EINTR: a signal that stops and continues the program
// (or a tracer) interrupts a call that did nothing, and a save must not fail for it.
template <typename Call>
auto retrying(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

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
      retrying([&] { return unlink(path.c_str()); });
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

[[noreturn]] void fail_too_large(const std::string& path, std::uint64_t size,
                                 FileAction action = FileAction::read_file) {
  throw FileError({.problem = FileProblem::too_large,
                   .action = action,
                   .path = path,
                   .size = size,
                   .bound = SETTINGS_FILE_MAX_BYTES});
}

// The folder that check_settings_private starts at when the path lies inside it.
std::string& home_folder_in_use() {
  static std::string home;
  return home;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  return retrying([&] { return open(path, flags, mode); });
}

// Linux closes the descriptor even when close fails with EINTR, and the data was synced before.
bool close_descriptor(int fd) {
  return close(fd) == 0 || errno == EINTR;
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

// The start of the names that the save gives its own files beside `target`: a dot in front
// keeps them hidden, and the file's name is cut so that they stay within NAME_MAX.
std::string hidden_stem(const std::string& target) {
  const std::string stem = base_name(target).substr(0, TEMP_NAME_STEM_MAX);
  return (stem.starts_with('.') ? "" : ".") + stem;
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
    ssize_t length = retrying([&] { return readlink(path.c_str(), target.data(), target.size()); });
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
  if (retrying([&] { return mkdir(path.c_str(), mode); }) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    fail_with_errno(action, path, errno);
  }
  struct stat info;
  if (retrying([&] { return stat(path.c_str(), &info); }) != 0) {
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
  if (retrying([&] { return stat(path.c_str(), &info); }) != 0) {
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
bool is_player_or_root(uid_t user) {
  return user == geteuid() || user == 0;
}

bool is_owned_by_others(const struct stat& info) {
  return !is_player_or_root(info.st_uid);
}

std::string user_name() {
  const struct passwd* user = getpwuid(geteuid());
  return user != nullptr && user->pw_name != nullptr ? user->pw_name : std::to_string(geteuid());
}

// The groups that a user besides the player and root has as primary or supplementary group.
std::vector<gid_t> read_shared_groups() {
  std::vector<gid_t> shared;
  std::vector<std::string> own_names;  // the player's and root's, as group members are named
  setpwent();
  while (const struct passwd* user = getpwent()) {
    if (!is_player_or_root(user->pw_uid))
      shared.push_back(user->pw_gid);
    else if (user->pw_name != nullptr)
      own_names.emplace_back(user->pw_name);
  }
  endpwent();
  setgrent();
  while (const struct group* group = getgrent()) {
    for (char** member = group->gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (std::find(own_names.begin(), own_names.end(), *member) == own_names.end()) {
        shared.push_back(group->gr_gid);
        break;
      }
    }
  }
  endgrent();
  return shared;
}

// A group's write access is the player's own when nobody else is in it (the player's private
// group, which a umask of 002 gives folders and files; or root's, in a container that runs the
// player in group root). The databases are read once, by the first check, at the start.
bool is_private_group(gid_t group) {
  static const std::vector<gid_t> shared = read_shared_groups();
  return std::find(shared.begin(), shared.end(), group) == shared.end();
}

// A POSIX access ACL as Linux stores it in this attribute: a 4-byte version, then 8-byte
// entries of tag, permissions and id, little-endian. The kernel grants what it says, so an
// entry can let someone write whom the mode's bits do not show.
const char ACCESS_ACL[] = "system.posix_acl_access";
const std::uint16_t ACL_USER_ENTRY = 0x02;
const std::uint16_t ACL_GROUP_OBJ_ENTRY = 0x04;
const std::uint16_t ACL_GROUP_ENTRY = 0x08;
const std::uint16_t ACL_MASK_ENTRY = 0x10;
const std::uint16_t ACL_WRITE = 0x02;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id;
};

// The raw attribute of `fd` when it is not -1, else of `path` (links followed, as stat does).
ssize_t get_access_acl(const std::string& path, int fd, unsigned char* data, std::size_t size) {
  return retrying([&] {
    return fd >= 0 ? fgetxattr(fd, ACCESS_ACL, data, size)
                   : getxattr(path.c_str(), ACCESS_ACL, data, size);
  });
}

// The access ACL's entries; none when there is no ACL beyond the mode.
std::vector<AclEntry> access_acl(const std::string& path, int fd) {
  std::vector<unsigned char> bytes(4 + 8 * 32);
  ssize_t size = get_access_acl(path, fd, bytes.data(), bytes.size());
  if (size < 0 && errno == ERANGE) {
    // More entries than usual: asked for its size, which cannot change while only the player
    // and root can change the file.
    size = get_access_acl(path, fd, nullptr, 0);
    if (size >= 0) {
      bytes.resize(static_cast<std::size_t>(size));
      size = get_access_acl(path, fd, bytes.data(), bytes.size());
    }
  }
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP)
      return {};
    fail_with_errno(FileAction::read_file, path, errno);
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    const unsigned char* e = bytes.data() + at;
    entries.push_back({static_cast<std::uint16_t>(e[0] | e[1] << 8),
                       static_cast<std::uint16_t>(e[2] | e[3] << 8),
                       static_cast<std::uint32_t>(e[4] | e[5] << 8 | e[6] << 16 |
                                                  static_cast<std::uint32_t>(e[7]) << 24)});
  }
  return entries;
}

// Whether someone besides the player and root may write through the group class: the file's
// group by the mode's group bits, or with an ACL its named users and groups and the file's
// group, each as far as the mask lets it.
bool is_group_class_writable_by_others(const std::string& path, int fd, const struct stat& info) {
  const std::vector<AclEntry> acl = access_acl(path, fd);
  if (acl.empty())
    return (info.st_mode & S_IWGRP) != 0 && !is_private_group(info.st_gid);
  std::uint16_t mask = 07;
  for (const AclEntry& entry : acl)
    if (entry.tag == ACL_MASK_ENTRY)
      mask = entry.permissions;
  return std::any_of(acl.begin(), acl.end(), [&](const AclEntry& entry) {
    return (entry.permissions & mask & ACL_WRITE) != 0 &&
           ((entry.tag == ACL_USER_ENTRY && !is_player_or_root(entry.id)) ||
            (entry.tag == ACL_GROUP_OBJ_ENTRY && !is_private_group(info.st_gid)) ||
            (entry.tag == ACL_GROUP_ENTRY && !is_private_group(entry.id)));
  });
}

// The same rule for every place: nobody but the player and root may write it. A folder on the
// way may also be one others may write where the sticky bit keeps them from renaming or removing
// what is not theirs (/tmp); what it holds is checked for its owner next.
bool is_changeable_by_others(const std::string& path, int fd, const struct stat& info,
                             SettingsPlace place) {
  if (place == SettingsPlace::folder_on_the_way && (info.st_mode & S_ISVTX) != 0)
    return false;
  return (info.st_mode & S_IWOTH) != 0 || is_group_class_writable_by_others(path, fd, info);
}

// Throws when the place at `path`, whose status is `info` (of `fd` when it is not -1), may be
// changed by someone else.
void check_status_not_changeable_by_others(const std::string& path, const struct stat& info,
                                           SettingsPlace place, int fd = -1) {
  if (is_owned_by_others(info))
    throw FileError({FileProblem::owned_by_other, FileAction::read_file, path, 0, info.st_mode,
                     false, place, info.st_uid, user_name()});
  if (is_changeable_by_others(path, fd, info, place))
    throw FileError({FileProblem::writable_by_others, FileAction::read_file, path, 0, info.st_mode,
                     false, place, info.st_uid, user_name(), info.st_uid == geteuid()});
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
  if (retrying([&] { return stat(folder.c_str(), &info); }) == 0 && S_ISDIR(info.st_mode))
    check_status_not_changeable_by_others(folder, info, place);
}

}  // namespace

// As OpenSSH's StrictModes: each name on the way to the file, links followed by hand, is
// looked up in a folder that only the player (or root) can change, so nobody else can swap
// anything between this check and the use.
void check_settings_private(const std::string& path) {
  std::string home = home_folder_in_use();
  // A home folder that is a link is walked to its target as any other link: whoever may change
  // the folders on the way there may swap the home.
  struct stat home_info;
  if (lstat(home.c_str(), &home_info) == 0 && S_ISLNK(home_info.st_mode))
    home.clear();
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
    const bool found = retrying([&] { return lstat(next.c_str(), &info); }) == 0;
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
  if (retrying([&] { return fchmod(file.fd, 0600); }) != 0) {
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
  if (retrying([&] { return fstat(file.fd, &info); }) != 0) {
    fail_with_errno(FileAction::read_file, path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    fail_not_regular(path, info.st_mode);
  }
  // What was opened may not be what was checked: a folder others can change lets them swap it.
  check_status_not_changeable_by_others(path, info, SettingsPlace::file, file.fd);
  if (static_cast<std::uint64_t>(info.st_size) > SETTINGS_FILE_MAX_BYTES)
    fail_too_large(path, static_cast<std::uint64_t>(info.st_size));
  // Room for the whole file at once: growing by doubling would take up to twice its size.
  std::string contents;
  contents.reserve(static_cast<std::size_t>(info.st_size));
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
    // Grown past the bound since it was measured.
    if (contents.size() > SETTINGS_FILE_MAX_BYTES)
      fail_too_large(path, contents.size());
  }
}

namespace {

// The random part that mkostemp puts in place of the template's XXXXXX.
const std::size_t TEMP_SUFFIX_LENGTH = 6;

// The start of the names of the temporary files for `target`, in its own directory: rename()
// is only atomic within one file system.
std::string temp_prefix(const std::string& target) {
  return hidden_stem(target) + std::string(TEMP_NAME_MARK);
}

// What mkostemp makes a temporary file's name of for `target`.
std::string temp_template(const std::string& target) {
  return join_path(directory_of(target), temp_prefix(target) + "XXXXXX");
}

// Whether `name` in `folder` is a temporary file that a save killed part way left: named as
// mkostemp names them from the template, a regular file of this user's with no other name
// (a link() to the settings file gives it a second one), untouched for minutes.
bool is_stale_temp_file(DIR* folder, const char* entry_name, const std::string& prefix) {
  const std::string_view name = entry_name;
  struct stat info;
  return name.size() == prefix.size() + TEMP_SUFFIX_LENGTH && name.starts_with(prefix) &&
         std::all_of(name.end() - TEMP_SUFFIX_LENGTH, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }) &&
         retrying([&] { return fstatat(dirfd(folder), entry_name, &info, AT_SYMLINK_NOFOLLOW); }) ==
             0 &&
         S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1 &&
         info.st_mtime + STALE_TEMP_SECONDS < time(nullptr);
}

// Removes the temporary files for the same file that an earlier save left when it was killed
// part way, and nothing else. No one else can put a file there, the folder having been checked.
void remove_stale_temp_files(const std::string& directory, const std::string& prefix) {
  DIR* folder = opendir(directory.c_str());
  if (folder == nullptr) {
    return;
  }
  while (const dirent* entry = readdir(folder)) {
    if (is_stale_temp_file(folder, entry->d_name, prefix)) {
      retrying([&] { return unlinkat(dirfd(folder), entry->d_name, 0); });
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
  if (retrying([&] { return fchmod(temp.fd, 0600); }) != 0) {
    fail_with_errno(FileAction::write_file, target, errno);
  }
  if (retrying([&] { return fsync(temp.fd); }) != 0) {
    fail_with_errno(FileAction::write_file, target, errno);
  }
  // A failed close can report a lost write; it is not retried since the descriptor is gone.
  bool closed = close_descriptor(temp.fd);
  temp.fd = -1;
  if (!closed) {
    fail_with_errno(FileAction::write_file, target, errno);
  }
}

// Makes a rename or a link itself survive a crash. This is best effort: the new contents are
// already in place, and reporting a failure now would wrongly suggest the old file is still there.
void sync_directory(const std::string& directory) {
  int directory_fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    ScopedFd directory_file(directory_fd);
    retrying([&] { return fsync(directory_file.fd); });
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
  // No later read would take it.
  if (contents.size() > SETTINGS_FILE_MAX_BYTES)
    fail_too_large(path, contents.size(), FileAction::write_file);
  const std::string target = resolve_links(path);
  // stat() follows the same links, and naming `path` lets the message tell of the link.
  std::optional<struct stat> existing = regular_file_status(path, FileAction::write_file);
  // The owner's write bit is the owner's say, also for root, whom access(2) would let through.
  if (existing && (existing->st_mode & S_IWUSR) == 0) {
    throw FileError({FileProblem::owner_cannot_write, FileAction::write_file, target});
  }
  TempFileGuard temp(temp_template(target));
  prepare_temp_file(temp, target, contents);
  if (retrying([&] { return rename(temp.path.c_str(), target.c_str()); }) != 0) {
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
  if (retrying([&] { return link(temp.path.c_str(), target.c_str()); }) != 0) {
    if (errno == EEXIST) {
      return false;
    }
    fail_with_errno(FileAction::write_file, target, errno);
  }
  sync_directory(directory_of(target));
  return true;
}

namespace {

// What the lock file's name holds after the settings file's name.
const std::string_view LOCK_NAME_MARK = ".klevarin-lock";

// How often the lock is taken again because the run that held it removed the file meanwhile.
const int MAX_LOCK_TRIES = 100;

[[noreturn]] void fail_to_lock(const std::string& lock_path, int error_number) {
  throw FileError({FileProblem::system_error, FileAction::lock_save, lock_path, error_number});
}

// Only the player's own regular file, which nobody else may open, keeps others from holding it.
// The mode's group bits are the ACL's mask where there is one, so no ACL entry gets past them.
bool is_private_lock_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

// Nobody else can put anything in the settings folder, which the check makes sure of, so the
// lock file there is one that this or another run of the player's made. Each run removes it
// while still holding it, so a lock counts only while the name still holds the file locked.
SettingsLock::SettingsLock(const std::string& path)
    : lock_path(join_path(directory_of(path), hidden_stem(path) + std::string(LOCK_NAME_MARK))),
      fd(-1) {
  check_settings_private(path);
  for (int tries = 0; tries < MAX_LOCK_TRIES; ++tries) {
    // Not blocking, and no link followed: whatever else is found there is refused.
    const int opened =
        open_retrying(lock_path.c_str(),
                      O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    // A link in its place is no file of the save's own either.
    if (opened < 0 && errno == ELOOP)
      throw FileError({FileProblem::lock_not_private, FileAction::lock_save, lock_path});
    if (opened < 0)
      fail_to_lock(lock_path, errno);
    ScopedFd lock(opened);
    struct stat locked;
    if (retrying([&] { return fstat(lock.fd, &locked); }) != 0)
      fail_to_lock(lock_path, errno);
    if (!is_private_lock_file(locked))
      throw FileError({FileProblem::lock_not_private, FileAction::lock_save, lock_path, 0,
                       locked.st_mode, false, SettingsPlace::file, locked.st_uid, user_name()});
    if (retrying([&] { return flock(lock.fd, LOCK_EX); }) != 0)
      fail_to_lock(lock_path, errno);
    struct stat now;
    if (retrying([&] { return lstat(lock_path.c_str(), &now); }) == 0 &&
        now.st_dev == locked.st_dev && now.st_ino == locked.st_ino) {
      std::swap(fd, lock.fd);
      return;
    }
  }
  fail_to_lock(lock_path, EBUSY);
}

SettingsLock::~SettingsLock() {
  // Removed before it is let go: whoever waits for it then finds the name gone and makes a new
  // one. Closing the only descriptor lets the lock go.
  retrying([&] { return unlink(lock_path.c_str()); });
  close(fd);
}
