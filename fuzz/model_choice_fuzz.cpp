// Fuzz target: what the player types at the model choice (picked_number and listed_id_for in
// model_choice.h).
//
// Input: a byte that is the number of models offered, a byte that chooses a number and how its
// digits are written, then the player's answer on the first line and the listed ids on the
// lines after it. Properties: an answer picks the position it writes in ASCII or full-width
// digits, leading zeros or not, when that lies in 1..count, and nothing otherwise (a number out
// of range, anything besides digits); a listed id typed back finds itself, and written with or
// without "models/" finds the first listed id of that name; a name listed in neither spelling
// is kept as typed.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "model_choice.h"

namespace {

// A list longer than this only repeats the search.
const std::size_t MAX_LISTED = 32;

std::size_t expected_pick(std::string_view answer, std::size_t count) {
  std::size_t value = 0;
  for (const Utf8Unit& unit : utf8_units(answer)) {
    char32_t c = unit.code_point;
    unsigned digit;
    if (unit.valid && c >= U'0' && c <= U'9')
      digit = static_cast<unsigned>(c - U'0');
    else if (unit.valid && c >= U'\uFF10' && c <= U'\uFF19')
      digit = static_cast<unsigned>(c - U'\uFF10');
    else
      return 0;
    value = std::min<std::size_t>(value * 10 + digit, count + 1);
  }
  return value <= count ? value : 0;
}

// The number in decimal, each digit in ASCII or full width as the random bits fall, after up to
// two zeros.
std::string typed_number(std::size_t number, std::minstd_rand& random) {
  std::string digits = std::string(random() % 3, '0') + std::to_string(number);
  std::string typed;
  for (char digit : digits)
    typed += random() % 2 == 0 ? std::string(1, digit) : utf8_of(U'\uFF10' + (digit - '0'));
  return typed;
}

void check_pick(const std::string& answer, std::size_t count, std::size_t expected,
                std::string_view what) {
  std::size_t picked = picked_number(answer, count);
  if (picked != expected_pick(answer, count) || picked != expected)
    fuzz_fail(
        std::string(what) + " picks " + std::to_string(picked) + " of " + std::to_string(count),
        escaped(answer));
}

std::string_view without_prefix(std::string_view id) {
  return id.starts_with("models/") ? id.substr(7) : id;
}

std::string expected_id(const std::string& typed, const std::vector<std::string>& listed) {
  if (std::find(listed.begin(), listed.end(), typed) != listed.end())
    return typed;
  for (const std::string& id : listed) {
    if (without_prefix(id) == without_prefix(typed))
      return id;
  }
  return typed;
}

void check_id(const std::string& typed, const std::vector<std::string>& listed) {
  std::string found = listed_id_for(typed, listed);
  if (found != expected_id(typed, listed))
    fuzz_fail("a typed name finds another id than the list holds for it",
              escaped(typed) + " found " + escaped(found));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::size_t count = data[0];
  std::minstd_rand random(data[1] + 1u);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string answer(rest.substr(0, rest.find('\n')));
  std::vector<std::string> listed;
  while (rest.find('\n') != std::string_view::npos && listed.size() < MAX_LISTED) {
    rest.remove_prefix(rest.find('\n') + 1);
    listed.emplace_back(rest.substr(0, rest.find('\n')));
  }

  check_pick(answer, count, expected_pick(answer, count), "the answer");
  if (count > 0) {
    const std::size_t number = 1 + data[1] % count;
    check_pick(typed_number(number, random), count, number, "a number in range");
    check_pick(typed_number(number, random) + "x", count, 0, "a number and a letter");
  }
  check_pick(typed_number(count + 1, random), count, 0, "a number past the list");
  check_pick(typed_number(0, random), count, 0, "zero");

  check_id(answer, listed);
  for (const std::string& id : listed) {
    if (listed_id_for(id, listed) != id)
      fuzz_fail("a listed id typed back does not find itself", escaped(id));
    // The other spelling, unless the id is "models/models/...", which has none.
    const std::string other = id.starts_with("models/") ? id.substr(7) : "models/" + id;
    const std::string found = listed_id_for(other, listed);
    if (without_prefix(other) == without_prefix(id) &&
        (without_prefix(found) != without_prefix(id) ||
         std::find(listed.begin(), listed.end(), found) == listed.end()))
      fuzz_fail("a listed id in its other spelling does not find it", escaped(other));
    check_id(other, listed);
  }
  return 0;
}
