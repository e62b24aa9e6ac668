// Tests of the settings paths under the home directory.
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(HomePaths, TildeIsTheHomeDirectory) {
  std::string saved = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/tmp/someone", 1);
  EXPECT_EQ(expand_home(ENV_FILE), "/tmp/someone/.config/myapp/.env");
  EXPECT_EQ(expand_home(CONFIG_DIR), "/tmp/someone/.config/myapp");
  EXPECT_EQ(expand_home("/etc/x"), "/etc/x");
  // Trailing slashes are dropped, so that the paths shown have no doubled slash.
  for (const auto& [home, file] : {std::pair{"/tmp/someone/", "/tmp/someone/.config/myapp/.env"},
                                   {"/tmp/someone//", "/tmp/someone/.config/myapp/.env"},
                                   {"/", "/.config/myapp/.env"}}) {
    setenv("HOME", home, 1);
    EXPECT_EQ(expand_home(ENV_FILE), file) << home;
  }
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
