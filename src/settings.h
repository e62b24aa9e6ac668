// Where the settings live: the settings folder and file under the user's home directory, the
// name the key is saved under, and the base URL that they set.
#pragma once

#include <string>
#include <string_view>

#include "base_url.h"

// Paths under the user's home directory ("~" stands for it; see expand_home).
inline constexpr std::string_view CONFIG_DIR = "~/.config/myapp";
inline constexpr std::string_view ENV_FILE = "~/.config/myapp/.env";
inline constexpr std::string_view API_KEY_NAME = "OPENAI_API_KEY";

// The user's home directory: $HOME, else the password database's entry when HOME is unset or
// empty; without trailing slashes (the root stays "/"). The one reading of HOME: the start-up
// calls it once. Throws std::runtime_error when there is none.
std::string home_folder();

// A path with a leading "~" replaced by `home` (no doubled slash under the root); any other path
// as it is.
std::string expand_home(std::string_view path, std::string_view home);

// The base URL in use: OPENAI_BASE_URL, or the public service's when it is unset or empty,
// without trailing slashes, read into its parts. The one reading of OPENAI_BASE_URL: the
// start-up calls it once and passes the result on. Throws std::runtime_error when the variable is
// set to a URL that is not allowed, saying why and where the value may come from.
BaseUrl api_base_url();
