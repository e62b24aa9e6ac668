// What the start-up worked out once and hands on for the rest of the run: the settings folder
// and file, and the base URL in use.
#pragma once

#include <string>

#include "base_url.h"

// What the start-up worked out once, after merging the settings file, for whoever needs it: the
// settings folder's and file's paths (CONFIG_DIR and ENV_FILE of settings.h under the home
// folder) and the base URL in use, read into its parts (api_base_url).
struct StartupFacts {
  std::string settings_folder;
  std::string settings_file;
  BaseUrl base_url;
};
