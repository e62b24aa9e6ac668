// Tests of the home folder's one reading and the settings paths under it.
#include "settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "scoped_env_test.h"

namespace {

TEST(HomePaths, TildeIsTheHomeDirectoryWithoutADoubledSlash) {
  EXPECT_EQ(expand_home(ENV_FILE, "/tmp/someone"), "/tmp/someone/.config/myapp/.env");
  EXPECT_EQ(expand_home(CONFIG_DIR, "/tmp/someone"), "/tmp/someone/.config/myapp");
  EXPECT_EQ(expand_home(ENV_FILE, "/"), "/.config/myapp/.env");
  EXPECT_EQ(expand_home("/etc/x", "/tmp/someone"), "/etc/x");
}

TEST(HomePaths, HomeComesFromHomeElseThePasswordDatabase) {
  {
    ScopedEnv home("HOME", "/home/u//");
    EXPECT_EQ(home_folder(), "/home/u");
  }
  {
    ScopedEnv home("HOME", "/");
    EXPECT_EQ(home_folder(), "/");
  }
  const struct passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_folder(), user->pw_dir);
  }
}

}  // namespace
