// The settings paths under the user's home directory.
#include "settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

std::optional<std::string> home_from_environment_or_passwords() {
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
  return std::nullopt;
}

}  // namespace

std::optional<std::string> home_folder() {
  std::optional<std::string> home = home_from_environment_or_passwords();
  while (home && home->size() > 1 && home->back() == '/')
    home->pop_back();
  return home;
}

std::string expand_home(std::string_view path) {
  if (!path.starts_with('~'))
    return std::string(path);
  std::optional<std::string> home = home_folder();
  if (!home)
    throw std::runtime_error(
        "ホームフォルダが見つかりませんでした。\n"
        "環境変数 HOME にホームフォルダのパスを設定してください。");
  // Without its trailing slashes, so that the paths shown have no doubled one.
  return (*home == "/" ? "" : *home) + std::string(path.substr(1));
}
