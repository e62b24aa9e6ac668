// Reading the service's model list for the models a player may choose instead of a refused one.
#include "model_list.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>

#include "json_text.h"
#include "text.h"

namespace {

const char* const OFFERED_PREFIX = "gpt-";
// Real model ids are short; a longer one would only bury the list.
const std::size_t MAX_ID_BYTES = 100;

// Parts of ids, in lower case, that only models of other kinds carry (text-embedding-3-small,
// nomic-embed-text, omni-moderation-latest, tts-1, gpt-4o-mini-tts, whisper-1,
// gpt-4o-transcribe, dall-e-3, gpt-image-1, gpt-4o-realtime-preview, gpt-audio).
const std::string_view NOT_CHAT_PARTS[] = {"embed",  "moderation", "tts",      "whisper", "transcribe",
                                           "dall-e", "image",      "realtime", "audio"};

struct ListedModel {
  std::string id;
  long long created;
};

// The first day of a "YYYY-MM-DD" date; false when the text is no such date.
bool parse_date(std::string_view text, std::chrono::sys_days* day) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9')
      return false;
  auto number = [&](std::size_t start, std::size_t length) {
    int value = 0;
    std::from_chars(text.data() + start, text.data() + start + length, value);
    return value;
  };
  std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                   std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                   std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  if (!date.ok())
    return false;
  *day = std::chrono::sys_days(date);
  return true;
}

// A model is shut down from the start (UTC) of its shutdown day on.
bool is_shut_down(const ModelEntry& entry, std::time_t now) {
  std::chrono::sys_days day;
  // Compared in whole days: in the clock's own unit a far date would not fit.
  const std::chrono::sys_days today =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(now)));
  return entry.shutdown_date && parse_date(*entry.shutdown_date, &day) && day <= today;
}

// Whether a player may choose this entry's id.
bool is_choosable(const ModelEntry& entry, std::time_t now,
                  const std::vector<std::string>& left_out) {
  const std::string& id = entry.id;
  // U+FFFD stands where the body held invalid text, so such an id is not the service's own.
  return id.size() <= MAX_ID_BYTES && id.find(REPLACEMENT) == std::string::npos &&
         is_shown_as_is(id) && !is_plainly_not_chat_model(id) && !is_shut_down(entry, now) &&
         std::find(left_out.begin(), left_out.end(), id) == left_out.end();
}

}  // namespace

bool is_plainly_not_chat_model(std::string_view id) {
  std::string lower = to_lower_ascii(id);
  return std::any_of(std::begin(NOT_CHAT_PARTS), std::end(NOT_CHAT_PARTS),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

std::string model_id_text(std::string_view id) {
  std::string text = display_text(id);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return strip(text);
}

bool is_shown_as_is(std::string_view id) {
  return !id.empty() && model_id_text(id) == id;
}

std::vector<std::string> offered_models(std::string_view body, std::time_t now,
                                        const std::vector<std::string>& left_out,
                                        std::size_t limit) {
  std::vector<ListedModel> listed;
  std::set<std::string> seen;
  bool some_offered_prefix = false;
  std::optional<std::vector<ModelEntry>> entries = read_model_list(body);
  if (!entries)
    return {};
  for (ModelEntry& entry : *entries) {
    if (!is_choosable(entry, now, left_out) || !seen.insert(entry.id).second)
      continue;
    some_offered_prefix = some_offered_prefix || entry.id.starts_with(OFFERED_PREFIX);
    listed.push_back({std::move(entry.id), entry.created});
  }
  if (some_offered_prefix) {
    std::erase_if(listed, [](const ListedModel& m) { return !m.id.starts_with(OFFERED_PREFIX); });
    std::stable_sort(listed.begin(), listed.end(), [](const ListedModel& a, const ListedModel& b) {
      return a.created > b.created;
    });
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < listed.size() && i < limit; ++i)
    ids.push_back(std::move(listed[i].id));
  return ids;
}
