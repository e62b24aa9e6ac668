// Fuzz target: the key's forms (is_api_key_well_formed, is_other_api_key_well_formed and
// is_api_key_well_formed_for in input_key2.h).
//
// Input: the key, any bytes. Properties: each form test agrees with a regular expression of
// its documented pattern, and the test for a base URL uses OpenAI's form at OpenAI's host and
// the other services' form elsewhere.
#include <regex>

#include "base_url.h"
#include "fuzz_support.h"
#include "input_key2.h"

namespace {

// The regular-expression engine recurses once per character; keys this long are only more
// of the same, past the other services' longest key.
const std::size_t MAX_KEY_LENGTH = 600;

const char* const OTHER_SERVICE_URL = "https://generativelanguage.googleapis.com/v1beta/openai";

void check_form(bool actual, bool expected, std::string_view form, const std::string& key) {
  if (actual != expected) {
    fuzz_fail(std::string(expected ? "a key of " : "a key not of ") + std::string(form) +
                  (expected ? " is refused" : " is accepted"),
              escaped(key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::regex OPENAI_PATTERN("^sk-[a-z]+-[A-Za-z0-9_-]+$", std::regex::ECMAScript);
  static const std::regex OTHER_PATTERN("^[!-~]{8,512}$", std::regex::ECMAScript);
  if (size > MAX_KEY_LENGTH) {
    return 0;
  }
  std::string key(reinterpret_cast<const char*>(data), size);
  bool openai_form = std::regex_match(key, OPENAI_PATTERN);
  bool other_form = std::regex_match(key, OTHER_PATTERN);
  check_form(is_api_key_well_formed(key), openai_form, "OpenAI's documented form", key);
  check_form(is_other_api_key_well_formed(key), other_form, "the other services' form", key);
  check_form(is_api_key_well_formed_for(key, *read_base_url(DEFAULT_BASE_URL).profile), openai_form,
             "OpenAI's form at OpenAI's host", key);
  check_form(is_api_key_well_formed_for(key, *read_base_url(OTHER_SERVICE_URL).profile), other_form,
             "the other services' form at another host", key);
  return 0;
}
