// The settings paths under the user's home directory.
#include "settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0')
    return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return found->pw_dir;
  throw std::runtime_error(
      "ホームフォルダが見つかりませんでした。\n"
      "環境変数 HOME にホームフォルダのパスを設定してください。");
}

}  // namespace

std::string expand_home(std::string_view path) {
  if (!path.starts_with('~'))
    return std::string(path);
  return home_directory() + std::string(path.substr(1));
}
