// Reading the service's model list for the models a player may choose instead of a refused one.
#include "model_list.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>

#include "json_text.h"
#include "messages.h"
#include "text.h"

namespace {

const char* const OFFERED_PREFIX = "gpt-";

// Parts of ids, in lower case, of models that cannot play: models of other kinds
// (text-embedding-3-small, nomic-embed-text, omni-moderation-latest, tts-1, gpt-4o-mini-tts,
// whisper-1, gpt-4o-transcribe, dall-e-3, gpt-image-1, sora-2, gpt-4o-realtime-preview,
// gpt-audio, computer-use-preview, babbage-002, davinci-002, gpt-3.5-turbo-instruct), and chat
// models that the chat-completions path refuses or that answer only on the Responses API
// (gpt-5-pro, o3-pro, o1-pro, gpt-5-codex, codex-mini-latest) or search the web on each request
// (gpt-4o-search-preview, o3-deep-research). "instruct" alone would leave out the chat models
// of local servers (qwen2.5:7b-instruct), and "pro" alone every "preview" and "prompt".
const std::string_view LEFT_OUT_PARTS[] = {
    "embed",   "moderation",     "tts",      "whisper", "transcribe",   "dall-e",
    "image",   "sora",           "realtime", "audio",   "computer-use", "babbage",
    "davinci", "turbo-instruct", "-pro",     "codex",   "search"};

// Words of ids, in lower case, that mark a low-cost, fast model (gpt-4.1-mini, gpt-5-nano,
// o4-mini, gemini-2.5-flash, gemini-2.0-flash-lite, llama-3.1-8b-instant, claude-3-5-haiku):
// offered first. Matched as whole words between - . : / _, since "mini" is part of "gemini".
const std::string_view LOW_COST_WORDS[] = {"mini",    "nano",  "flash", "lite",
                                           "instant", "haiku", "small", "8b"};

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

// An id that a shell or a .env reader (python-dotenv drops a value holding ', expands ${…})
// would not read back as it is once saved, or that white space would split.
bool holds_quote_or_space(std::string_view id) {
  if (id.find_first_of("'$`\"\\") != std::string_view::npos)
    return true;
  for (std::size_t pos = 0; pos < id.size();) {
    const Utf8Char c = decode_at(id, pos);
    if (c.valid && is_white_space(c.code_point))
      return true;
    pos += c.length;
  }
  return false;
}

// Whether a player may choose this entry's id.
bool is_choosable(const ModelEntry& entry, std::time_t now,
                  const std::vector<std::string>& left_out) {
  const std::string& id = entry.id;
  // U+FFFD stands where the body held invalid text, so such an id is not the service's own.
  return id.size() <= MAX_MODEL_ID_BYTES && id.find(REPLACEMENT_CHARACTER) == std::string::npos &&
         is_shown_as_is(id) && !holds_quote_or_space(id) && !is_plainly_not_chat_model(id) &&
         !is_shut_down(entry, now) &&
         std::find(left_out.begin(), left_out.end(), id) == left_out.end();
}

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The alias of a dated snapshot (gpt-4o for gpt-4o-2024-08-06, gpt-4 for gpt-4-0613); empty for
// an id that is none.
std::string_view snapshot_alias(std::string_view id) {
  std::chrono::sys_days day;
  if (id.size() > 11 && id[id.size() - 11] == '-' && parse_date(id.substr(id.size() - 10), &day))
    return id.substr(0, id.size() - 11);
  if (id.size() > 5 && id[id.size() - 5] == '-' && is_digits(id.substr(id.size() - 4)))
    return id.substr(0, id.size() - 5);
  return {};
}

bool is_low_cost(std::string_view id) {
  const std::string lower = to_lower_ascii(id);
  std::string_view rest = lower;
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of("-.:/_");
    std::string_view word = rest.substr(0, end);
    if (std::find(std::begin(LOW_COST_WORDS), std::end(LOW_COST_WORDS), word) !=
        std::end(LOW_COST_WORDS))
      return true;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return false;
}

}  // namespace

bool is_plainly_not_chat_model(std::string_view id) {
  std::string lower = to_lower_ascii(id);
  return std::any_of(std::begin(LEFT_OUT_PARTS), std::end(LEFT_OUT_PARTS),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

bool is_shown_as_is(std::string_view id) {
  return !id.empty() && shown_line(id) == id;
}

std::vector<std::string> offered_models(std::string_view body, std::time_t now,
                                        const std::vector<std::string>& left_out,
                                        std::string_view api_key) {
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
  // A snapshot plays as its alias does: the alias alone is enough to choose from.
  std::erase_if(listed, [&](const ListedModel& m) {
    std::string_view alias = snapshot_alias(m.id);
    return !alias.empty() && seen.contains(std::string(alias));
  });
  if (some_offered_prefix) {
    std::erase_if(listed, [](const ListedModel& m) { return !m.id.starts_with(OFFERED_PREFIX); });
    std::stable_sort(listed.begin(), listed.end(), [](const ListedModel& a, const ListedModel& b) {
      return a.created > b.created;
    });
  }
  // A player who takes the first model offered plays at low cost and without long waits.
  std::stable_partition(listed.begin(), listed.end(),
                        [](const ListedModel& m) { return is_low_cost(m.id); });
  std::vector<std::string> ids;
  for (ListedModel& m : listed) {
    if (ids.size() == MAX_OFFERED_MODELS)
      break;
    if (hide_key(m.id, api_key) == m.id)
      ids.push_back(std::move(m.id));
  }
  return ids;
}
