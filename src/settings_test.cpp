// Tests of the home folder's one reading, the settings paths under it and the base URL that the
// environment sets.
#include "settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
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

// OPENAI_BASE_URL read into the base URL, and the refusal of one that may not carry the key.
TEST(ApiBaseUrl, FromTheEnvironment) {
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv base_url("OPENAI_BASE_URL", unset);
    EXPECT_EQ(api_base_url().url, DEFAULT_BASE_URL);
  }
  {
    ScopedEnv base_url("OPENAI_BASE_URL", "https://proxy.example/v1//");
    EXPECT_EQ(api_base_url().url, "https://proxy.example/v1");
  }
  for (const char* refused : {"http://evil.example/v1", "ftp://example.org/v1",
                              "https://api.openai.com/v1?x=1", "http://127.0.0.08/v1"}) {
    SCOPED_TRACE(refused);
    ScopedEnv base_url("OPENAI_BASE_URL", refused);
    try {
      api_base_url();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      std::string message = error.what();
      // Whole sentences that name the setting and where it may have come from.
      EXPECT_TRUE(message.starts_with("OPENAI_BASE_URL "));
      EXPECT_NE(
          message.find("\nOPENAI_BASE_URL は、環境変数または設定ファイル ~/.config/myapp/.env"),
          std::string::npos);
      EXPECT_TRUE(message.ends_with("。"));
      EXPECT_EQ(message.find("エラー"), std::string::npos);
      EXPECT_EQ(message.find(refused), std::string::npos) << "the value may hold a password";
    }
  }
}

}  // namespace
