// Fuzz target: the key's form (is_api_key_well_formed in input_key2.h).
//
// Input: the key, any bytes. Property: the form test agrees with a regular expression of the
// documented pattern.
#include <regex>

#include "fuzz_support.h"
#include "input_key2.h"

namespace {

// The regular-expression engine recurses once per character; keys this long are only more
// of the same.
const std::size_t MAX_KEY_LENGTH = 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::regex KEY_PATTERN("^sk-[a-z]+-[A-Za-z0-9_-]+$", std::regex::ECMAScript);
  if (size > MAX_KEY_LENGTH) {
    return 0;
  }
  std::string key(reinterpret_cast<const char*>(data), size);
  bool expected = std::regex_match(key, KEY_PATTERN);
  if (is_api_key_well_formed(key) != expected) {
    fuzz_fail(expected ? "a key of the documented form is refused"
                       : "a key not of the documented form is accepted",
              escaped(key));
  }
  return 0;
}
