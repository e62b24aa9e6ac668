#include "base_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct UrlCase {
  const char* url;
  bool allowed;
};

TEST(BaseUrl, OnlyHttpsOrLocalHttp) {
  const UrlCase cases[] = {
      {"https://api.openai.com/v1", true},
      {"HTTPS://api.openai.com/v1", true},
      {"https://example.org:8443/openai/v1/", true},
      {"http://localhost:8080/v1", true},
      {"http://LOCALHOST/v1", true},
      {"http://127.0.0.1:11434/v1", true},
      {"http://127.1.2.3/v1", true},
      {"http://[::1]:8000/v1", true},
      {"http://api.openai.com/v1", false},
      {"http://192.168.1.5/v1", false},
      {"http://127.0.0.1.example.com/v1", false},
      {"http://localhost.example.com/v1", false},
      {"http://127.0.0.1@example.com/v1", false},
      {"http://example.com\\@127.0.0.1/v1", false},
      {"http://a@b@127.0.0.1/v1", false},
      {"http://user@127.0.0.1/v1", true},
      {"http://128.0.0.1/v1", false},
      {"http://127.0.0.256/v1", false},
      {"http://[::2]/v1", false},
      {"ftp://localhost/v1", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://exa mple.com/v1", false},
      {"https://example.com/v1\n", false},
      {"api.openai.com/v1", false},
      {"", false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_allowed_base_url(c.url), c.allowed);
  }
}

TEST(BaseUrl, FromTheEnvironment) {
  const char* saved = std::getenv("OPENAI_BASE_URL");
  std::string kept = saved ? saved : "";

  unsetenv("OPENAI_BASE_URL");
  EXPECT_EQ(api_base_url(), DEFAULT_BASE_URL);
  setenv("OPENAI_BASE_URL", "", 1);
  EXPECT_EQ(api_base_url(), DEFAULT_BASE_URL);
  setenv("OPENAI_BASE_URL", "https://proxy.example/v1//", 1);
  EXPECT_EQ(api_base_url(), "https://proxy.example/v1");
  setenv("OPENAI_BASE_URL", "http://evil.example/v1", 1);
  EXPECT_THROW(api_base_url(), std::runtime_error);

  if (saved)
    setenv("OPENAI_BASE_URL", kept.c_str(), 1);
  else
    unsetenv("OPENAI_BASE_URL");
}

}  // namespace
