// Tests of the key's forms (OpenAI's and other services'), and which one applies at which base
// URL.
#include "input_key2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

struct KeyCase {
  std::string key;
  bool well_formed;
};

TEST(ApiKeyForm, Table) {
  const KeyCase cases[] = {
      {"sk-proj-Abc123_def-456", true},
      {"sk-a-b", true},
      {"sk-abc-A", true},
      {"sk-abc-_", true},
      {"sk-abc--", true},  // later hyphens belong to the last segment
      {"sk-abc-def-ghi-JKL_09", true},
      {"", false},
      {"sk-", false},
      {"sk-abc", false},       // no second hyphen
      {"sk-abc-", false},      // empty last segment
      {"sk--abc", false},      // empty first segment
      {"sk-Abc-def", false},   // upper case in the first segment
      {"sk-ab1-def", false},   // digit in the first segment
      {"sk-abc-de f", false},  // inner space
      {" sk-abc-def", false},  // not stripped
      {"sk-abc-def ", false},
      {"sk-abc-def\n", false},
      {"SK-abc-def", false},
      {"pk-abc-def", false},
      {"xsk-abc-def", false},
      {"sk-abc-dé", false},  // nothing outside ASCII
      {"sk-äbc-def", false},
      {"sk-abc-def\u200b", false},
      {std::string("sk-abc-def\0x", 12), false},
      {std::string("sk-abc-\xff\xfe", 9), false},
      {"sk-abc-def.ghi", false},
      {"sk-abc-def/ghi", false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_api_key_well_formed(c.key), c.well_formed);
  }
}

// Other services' key shapes: Gemini's, Groq's, DeepSeek's.
const std::string GEMINI_KEY = "AIzaSyD-abcdefghijklmnopqrstuvwxyz_0123";
const std::string GROQ_KEY = "gsk_" + std::string(26, 'a') + std::string(26, '7');
const std::string DEEPSEEK_KEY = "sk-0123456789abcdef0123456789abcdef";

TEST(ApiKeyForm, OtherServicesTable) {
  const KeyCase cases[] = {
      {GEMINI_KEY, true},
      {GROQ_KEY, true},
      {DEEPSEEK_KEY, true},
      {"sk-proj-Abc123_def-456", true},
      {"12345678", true},
      {"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", true},
      {std::string(512, 'k'), true},
      {"1234567", false},
      {std::string(513, 'k'), false},
      {"", false},
      {"AIza abcdefgh", false},
      {"AIzaabcdefgh ", false},
      {" AIzaabcdefgh", false},
      {"AIza\tabcdefgh", false},
      {"AIzaabcdefgh\n", false},
      {"AIzaabcdefgh\r", false},
      {std::string("AIzaabcd\0efgh", 13), false},
      {"AIzaabcd\x7f"
       "efgh",
       false},
      {"AIzaabcd\x1b[0m", false},
      {"AIzaabcdéfgh", false},
      {"AIzaabcd\u3000efgh", false},
      {std::string("AIzaabcd\xff\xfe", 10), false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_other_api_key_well_formed(c.key), c.well_formed);
  }
}

TEST(ApiKeyForm, TheHostPicksTheForm) {
  struct HostCase {
    std::string key;
    const char* base_url;
    bool well_formed;
  };
  const char* const OPENAI = "https://api.openai.com/v1";
  const char* const LOOPBACK = "https://127.0.0.1:8443/v1";
  const char* const GEMINI = "https://generativelanguage.googleapis.com/v1beta/openai";
  const HostCase cases[] = {
      {GEMINI_KEY, GEMINI, true},
      {GROQ_KEY, "https://api.groq.com/openai/v1", true},
      {DEEPSEEK_KEY, "https://api.deepseek.com", true},
      {"sk-proj-Abc123_def-456", GEMINI, true},
      {GEMINI_KEY, OPENAI, false},
      {GROQ_KEY, OPENAI, false},
      {DEEPSEEK_KEY, OPENAI, false},
      {GEMINI_KEY, LOOPBACK, false},
      {GROQ_KEY, "http://localhost:11434/v1", false},
      {DEEPSEEK_KEY, "http://[::1]:8000/v1", false},
      {"sk-proj-Abc123_def-456", OPENAI, true},
      {"sk-a-b", LOOPBACK, true},
      {"sk-a-b", GEMINI, false},  // shorter than any other service's key
      {"AIza abcdefghijklmnop", GEMINI, false},
      {"AIza\x01"
       "bcdefghijklmnop",
       GEMINI, false},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.key + " at " + c.base_url);
    EXPECT_EQ(is_api_key_well_formed_for(c.key, *read_base_url(c.base_url).profile), c.well_formed);
  }
}

TEST(ApiKeyForm, HostileInputStaysFast) {
  std::string long_valid = "sk-proj-" + std::string(1 << 20, 'A');
  std::string long_first = "sk-" + std::string(1 << 20, 'a');
  std::string long_invalid = "sk-proj-" + std::string(1 << 20, 'A') + "\xff";
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_api_key_well_formed(long_valid));
  EXPECT_FALSE(is_api_key_well_formed(long_first));
  EXPECT_FALSE(is_api_key_well_formed(long_invalid));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
