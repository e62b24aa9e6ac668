// The settings paths under the user's home directory, and the base URL that the environment
// sets.
#include "settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "file_errors.h"

namespace {

// The directory is returned as a copy, since pw_dir points into a buffer that ends with this call.
std::optional<std::string> home_from_environment_or_passwords() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0')
    return home;
  // sysconf gives -1 when it has no definite limit; 16384 bytes serve then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A result of 0 with `found` null means that the user has no entry, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return found->pw_dir;
  return std::nullopt;
}

}  // namespace

std::string home_folder() {
  std::optional<std::string> home = home_from_environment_or_passwords();
  if (!home)
    throw std::runtime_error(no_home_message());
  // Stopping at one character keeps the root: "/home/u//" becomes "/home/u", but "//" becomes "/".
  while (home->size() > 1 && home->back() == '/')
    home->pop_back();
  return *home;
}

std::string expand_home(std::string_view path, std::string_view home) {
  if (!path.starts_with('~'))
    return std::string(path);
  // Under the root "~/x" becomes "/x", while a bare "~" still gives "/".
  if (home == "/" && path.starts_with("~/"))
    home = "";
  return std::string(home) + std::string(path.substr(1));
}

BaseUrl api_base_url() {
  const char* configured = std::getenv("OPENAI_BASE_URL");
  std::string url = configured != nullptr && *configured != '\0' ? configured : DEFAULT_BASE_URL;
  // The value is checked as it was set, before trimming, so a refused one never reaches
  // read_base_url.
  const BaseUrlProblem problem = base_url_problem(url);
  if (problem != BaseUrlProblem::none)
    throw std::runtime_error(base_url_message(problem));
  while (url.ends_with('/'))
    url.pop_back();
  return read_base_url(url);
}
