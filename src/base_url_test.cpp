// Tests of the base URL: which URLs may carry the key, and their parts and rows.
#include "base_url.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace {

// One row of a URL table. What `allowed` means is set by the loop that reads it: in
// expect_allowed_base_urls that base_url_problem finds nothing wrong, in HostsThatExpectOpenAiKeys
// that the URL's row has KeyForm::openai.
struct UrlCase {
  const char* url;
  bool allowed;
};

// Compares only against BaseUrlProblem::none, so a refused row passes whichever reason is
// returned. EXPECT_EQ goes on after a mismatch, and the trace names the URL, since every failure
// is reported at the same line here.
void expect_allowed_base_urls(std::span<const UrlCase> cases) {
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ((base_url_problem(c.url) == BaseUrlProblem::none), c.allowed);
  }
}

// Scheme and host name are matched without regard to case, and a port or path changes nothing.
TEST(BaseUrl, HttpsAnywhereAndHttpToThisMachine) {
  const UrlCase cases[] = {
      {"https://api.openai.com/v1", true},
      {"HTTPS://api.openai.com/v1", true},
      {"https://example.org:8443/openai/v1/", true},
      {"http://localhost:8080/v1", true},
      {"http://LOCALHOST/v1", true},
      {"http://127.0.0.1:11434/v1", true},
      {"http://127.1.2.3/v1", true},
      {"http://[::1]:8000/v1", true},
  };
  expect_allowed_base_urls(cases);
}

TEST(BaseUrl, HttpToAnotherHostRefused) {
  const UrlCase cases[] = {
      {"http://api.openai.com/v1", false},
      {"http://192.168.1.5/v1", false},
      {"http://127.0.0.1.example.com/v1", false},
      {"http://localhost.example.com/v1", false},
      {"http://128.0.0.1/v1", false},
      {"http://127.0.0.256/v1", false},
      {"http://[::2]/v1", false},
  };
  expect_allowed_base_urls(cases);
}

TEST(BaseUrl, TheHostDecidesNotWhatPrecedesAnAt) {
  const UrlCase cases[] = {
      {"http://user@127.0.0.1/v1", true},
      {"http://127.0.0.1@example.com/v1", false},
      {"http://example.com\\@127.0.0.1/v1", false},
      {"http://a@b@127.0.0.1/v1", false},
  };
  expect_allowed_base_urls(cases);
}

// Spaces and line breaks are refused even under https, and a missing scheme is not filled in.
TEST(BaseUrl, NotAnHttpUrlRefused) {
  const UrlCase cases[] = {
      {"ftp://localhost/v1", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://exa mple.com/v1", false},
      {"https://example.com/v1\n", false},
      {"api.openai.com/v1", false},
      {"", false},
  };
  expect_allowed_base_urls(cases);
}

TEST(BaseUrl, LocalHttpHostOnlyInItsPlainForm) {
  const UrlCase cases[] = {
      // Over http the host is written the one way that no resolver reads as a name.
      {"http://127.255.255.254:1/v1", true},  {"http://127.10.200.5/v1", true},
      {"http://127.0.0.08:8080/v1", false},   {"http://127.0.07.1:8080/v1", false},
      {"http://127.00.0.1/v1", false},        {"http://0127.0.0.1/v1", false},
      {"http://127.0.0.01/v1", false},        {"http://127.1/v1", false},
      {"http://127.0.1/v1", false},           {"http://127.0.0.1./v1", false},
      {"http://127.0.0.1.1/v1", false},       {"http://0x7f.0.0.1/v1", false},
      {"http://0x7f000001/v1", false},        {"http://2130706433/v1", false},
      {"http://017700000001/v1", false},      {"http://127.0.0.1%2e/v1", false},
      {"http://localhost./v1", false},        {"http://sub.localhost/v1", false},
      {"http://[0:0:0:0:0:0:0:1]/v1", false}, {"http://[::ffff:127.0.0.1]/v1", false},
      {"http://[::1%25lo]/v1", false},        {"https://127.0.0.08/v1", true},
  };
  expect_allowed_base_urls(cases);
}

TEST(BaseUrl, NoQueryOrFragment) {
  const UrlCase cases[] = {
      // A query or fragment would land in the middle of every request path.
      {"https://api.openai.com/v1?x=1", false}, {"https://api.openai.com/v1#f", false},
      {"https://api.openai.com/v1/?", false},   {"http://localhost:8080/v1#", false},
      {"https://api.openai.com?x=1", false},
  };
  expect_allowed_base_urls(cases);
}

// The host must match as a whole: eu.api.openai.com and xapi.openai.com would slip through a
// suffix match, api.openai.com.example through a prefix match. Case, a final dot, a port and a
// user name do not matter.
TEST(BaseUrl, HostsThatExpectOpenAiKeys) {
  const UrlCase cases[] = {
      // `allowed` here: keys must have OpenAI's form there.
      {DEFAULT_BASE_URL, true},
      {"https://API.OpenAI.com/v1", true},
      {"https://api.openai.com./v1", true},
      {"https://api.openai.com:443/v1/", true},
      {"https://user@api.openai.com/v1", true},
      {"http://localhost:8080/v1", true},
      {"https://LocalHost:8443/v1", true},
      {"http://127.0.0.1:11434/v1", true},
      {"http://127.1.2.3/v1", true},
      {"http://[::1]:8000/v1", true},
      {"https://generativelanguage.googleapis.com/v1beta/openai", false},
      {"https://api.groq.com/openai/v1", false},
      {"https://openrouter.ai/api/v1", false},
      {"https://eu.api.openai.com/v1", false},
      {"https://api.openai.com.example/v1", false},
      {"https://xapi.openai.com/v1", false},
      {"https://example.org/api.openai.com/v1", false},
      // The host that is asked decides, not what precedes an @.
      {"https://api.openai.com@example.org/v1", false},
      {"https://localhost@example.org/v1", false},
      // Spellings of 127.0.0.1 that a resolver may take for names.
      {"https://127.0.0.08/v1", false},
      {"https://127.1/v1", false},
      {"https://[::2]/v1", false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    // Compares the key form rather than the row itself, because hosts on this machine are expected
    // to share KeyForm::openai with the public service.
    EXPECT_EQ(read_base_url(c.url).profile->key_form == KeyForm::openai, c.allowed);
  }
}

// The player's own server, whose failures are for the player to look at.
TEST(BaseUrl, OnThisMachineOnlyAtLoopbackHosts) {
  struct LocalCase {
    const char* url;
    bool is_local;
  };
  const LocalCase cases[] = {
      {"http://localhost:11434/v1", true},
      {"http://LOCALHOST/v1", true},
      {"http://127.0.0.1:8080/v1", true},
      {"https://127.255.0.1/v1", true},
      {"http://[::1]:8000/v1", true},
      {DEFAULT_BASE_URL, false},
      {"https://localhost.example/v1", false},
      {"https://127.0.0.08/v1", false},
      {"https://localhost@example.org/v1", false},
  };
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(c.url);
    const BaseUrl base_url = read_base_url(c.url);
    EXPECT_EQ(base_url.is_this_machine, c.is_local);
    // Compared by address, so the profile must point at the shared THIS_MACHINE_PROFILE, not at an
    // equal copy, exactly when the flag is set.
    EXPECT_EQ(base_url.profile == &THIS_MACHINE_PROFILE, c.is_local);
  }
}

}  // namespace
