// Where the settings live: the settings folder and file under the user's home directory, the
// name the key is saved under, and the start-up's reading of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Paths under the user's home directory ("~" stands for it; see expand_home).
inline constexpr std::string_view CONFIG_DIR = "~/.config/myapp";
inline constexpr std::string_view ENV_FILE = "~/.config/myapp/.env";
inline constexpr std::string_view API_KEY_NAME = "OPENAI_API_KEY";

// The user's home directory ($HOME, else the password database), without a trailing slash;
// nothing when there is none.
std::optional<std::string> home_folder();

// A path with a leading "~" replaced by the user's home directory ($HOME, else the password
// database). Throws std::runtime_error when there is none.
std::string expand_home(std::string_view path);

// What the start-up worked out once, after merging the settings file, for whoever needs it: the
// settings folder's and file's paths (CONFIG_DIR and ENV_FILE under the home folder) and the
// base URL in use (api_base_url).
struct StartupFacts {
  std::string settings_folder;
  std::string settings_file;
  std::string base_url;
};
