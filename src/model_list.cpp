// Reading the service's model list for the models a player may choose instead of a refused one.
#include "model_list.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "json_text.h"
#include "messages.h"
#include "text.h"

namespace {

const char* const OFFERED_PREFIX = "gpt-";

// Parts of ids, in lower case, of models that cannot play: models of other kinds
// (text-embedding-3-small, nomic-embed-text, omni-moderation-latest, tts-1, gpt-4o-mini-tts,
// playai-tts, whisper-1, gpt-4o-transcribe, dall-e-3, gpt-image-1, sora-2,
// gpt-4o-realtime-preview, gpt-audio, computer-use-preview, babbage-002, davinci-002,
// gpt-3.5-turbo-instruct, llama-guard-4-12b, llama-prompt-guard-2-86m, gpt-oss-safeguard-20b),
// and chat models that the chat-completions path refuses or that answer only on the Responses
// API (gpt-5-pro, o3-pro, o1-pro, gpt-5-codex, codex-mini-latest) or search the web on each
// request (gpt-4o-search-preview, o3-deep-research). "instruct" alone would leave out the chat
// models of local servers (qwen2.5:7b-instruct), and "pro" alone every "preview" and "prompt".
const std::string_view LEFT_OUT_PARTS[] = {
    "embed",   "moderation",     "tts",      "whisper", "transcribe",   "dall-e",
    "image",   "sora",           "realtime", "audio",   "computer-use", "babbage",
    "davinci", "turbo-instruct", "-pro",     "codex",   "search",       "guard"};

// Whole words of ids (see WORD_ENDS), in lower case, of models that cannot play: Gemini's live
// (models/gemini-2.0-flash-live-001), aqa, veo and imagen models, Groq's orpheus voices, the
// embedding families whose ids lack "embed" (all-minilm, bge-m3, multilingual-e5-large,
// gte-qwen2) and Mistral's ocr. As parts of words they would hit chat models ("e5", "gte",
// "live" in "deliver").
const std::string_view LEFT_OUT_WORDS[] = {"live",   "aqa", "veo", "imagen", "orpheus",
                                           "minilm", "bge", "e5",  "gte",    "ocr"};

// Words of ids, in lower case, that mark a low-cost, fast model (gpt-4.1-mini, gpt-5-nano,
// o4-mini, gemini-2.5-flash, gemini-2.0-flash-lite, llama-3.1-8b-instant, claude-3-5-haiku):
// offered first. Matched as whole words, since "mini" is part of "gemini".
const std::string_view LOW_COST_WORDS[] = {"mini",    "nano",  "flash", "lite",
                                           "instant", "haiku", "small", "8b"};

// Words of model names that think before each answer (deepseek-reasoner, deepseek-r1:8b,
// qwq:32b, magistral-small-2509, kimi-k2-thinking): a player waits long for each reply. The
// o1, o3 and o4 families and gpt-5 but its -chat models think too (is_reasoning_model).
const std::string_view REASONING_WORDS[] = {"reasoner", "r1", "qwq", "magistral", "thinking"};

// Words of ids, in lower case, of models that are no stable release
// (gemini-2.5-flash-preview-05-20, gemini-2.0-flash-exp, learnlm-2.0-flash-experimental): they
// change or go without notice, so a stable model comes before them.
const std::string_view UNSTABLE_WORDS[] = {"preview", "exp", "experimental"};

// What ends a word of an id.
const char* const WORD_ENDS = "-.:/_";
const std::string_view LATEST_SUFFIX = "-latest";

struct ListedModel {
  std::string id;
  long long created;
  std::vector<std::string> aliases;
};

// Whether the id, in lower case, has one of the words as a whole word.
template <std::size_t N>
bool has_word(std::string_view lower_id, const std::string_view (&words)[N]) {
  std::string_view rest = lower_id;
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of(WORD_ENDS);
    if (std::find(std::begin(words), std::end(words), rest.substr(0, end)) != std::end(words))
      return true;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return false;
}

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

// A four-digit suffix as a month and day (0613 in gpt-4-0613); false for one that is no day of
// the year (2410 in ministral-8b-2410, Mistral's year and month).
bool is_month_day(std::string_view digits) {
  const unsigned month = static_cast<unsigned>((digits[0] - '0') * 10 + (digits[1] - '0'));
  const unsigned day = static_cast<unsigned>((digits[2] - '0') * 10 + (digits[3] - '0'));
  // A leap year, so that 0229 counts.
  return std::chrono::year_month_day{std::chrono::year(2024), std::chrono::month(month),
                                     std::chrono::day(day)}
      .ok();
}

// An id that ends in a date: the id before it, and the date's digits for a four-digit one.
struct DatedId {
  std::string_view stem;
  std::string_view digits;  // empty for a -YYYY-MM-DD date
};

std::optional<DatedId> dated_id(std::string_view id) {
  std::chrono::sys_days day;
  if (id.size() > 11 && id[id.size() - 11] == '-' && parse_date(id.substr(id.size() - 10), &day))
    return DatedId{id.substr(0, id.size() - 11), {}};
  if (id.size() > 5 && id[id.size() - 5] == '-' && is_digits(id.substr(id.size() - 4)))
    return DatedId{id.substr(0, id.size() - 5), id.substr(id.size() - 4)};
  return std::nullopt;
}

using ListedById = std::map<std::string_view, const ListedModel*>;

// Whether the list says that `a` and `b` name one model (either gives the other as an alias).
bool are_aliases(const ListedModel& a, const ListedModel& b) {
  auto names = [](const ListedModel& m, const std::string& id) {
    return std::find(m.aliases.begin(), m.aliases.end(), id) != m.aliases.end();
  };
  return names(a, b.id) || names(b, a.id);
}

// Of two names of one model the one to offer: X-latest, else one without a date, else the
// first listed.
int alias_rank(const ListedModel& m) {
  return m.id.ends_with(LATEST_SUFFIX) ? 0 : dated_id(m.id) ? 2 : 1;
}

// Mistral's X-latest stands for its dated X-NNNN ids: the newest NNNN that its own aliases (or
// the entries naming it) give, or all of them when the list says none. A newer X-NNNN is
// another model.
bool is_covered_by_latest(const DatedId& dated, const ListedById& by_id) {
  const std::string latest = std::string(dated.stem) + std::string(LATEST_SUFFIX);
  auto found = by_id.find(latest);
  if (found == by_id.end())
    return false;
  std::string newest;
  for (const auto& [id, other] : by_id) {
    std::optional<DatedId> named = dated_id(id);
    if (named && named->stem == dated.stem && !named->digits.empty() &&
        are_aliases(*found->second, *other))
      newest = std::max(newest, std::string(named->digits));
  }
  return newest.empty() || dated.digits <= newest;
}

// A model that the list offers under another name too: a dated snapshot beside its alias
// (gpt-4o-2024-08-06 beside gpt-4o, gpt-4-0613 beside gpt-4, mistral-large-2411 beside
// mistral-large-latest), or one of the names the list gives as aliases of each other.
bool is_listed_again(const ListedModel& m, std::size_t position,
                     const std::vector<ListedModel>& listed, const ListedById& by_id) {
  if (std::optional<DatedId> dated = dated_id(m.id)) {
    const bool is_snapshot = dated->digits.empty() || is_month_day(dated->digits);
    if (is_snapshot && by_id.contains(dated->stem))
      return true;
    if (!dated->digits.empty() && is_covered_by_latest(*dated, by_id))
      return true;
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const int rank = alias_rank(listed[i]), own = alias_rank(m);
    if (i != position && (rank < own || (rank == own && i < position)) && are_aliases(m, listed[i]))
      return true;
  }
  return false;
}

bool is_low_cost(std::string_view id) {
  return has_word(to_lower_ascii(id), LOW_COST_WORDS);
}

// Whether the name after any vendor's prefix is one of `names` (the service's own, in lower case).
bool is_named(std::string_view id, std::span<const std::string_view> names) {
  const std::size_t slash = id.rfind('/');
  const std::string name =
      to_lower_ascii(slash == std::string_view::npos ? id : id.substr(slash + 1));
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Stable models that answer at once come first, low-cost ones before the others; previews and
// the models that the service names as slow last.
int speed_rank(std::string_view id, std::span<const std::string_view> later_models) {
  const bool is_later = has_word(to_lower_ascii(id), UNSTABLE_WORDS) || is_named(id, later_models);
  return (is_later ? 4 : 0) + (is_low_cost(id) ? 0 : 2) + (is_reasoning_model(id) ? 1 : 0);
}

// The models in the order to offer them, at most MAX_OFFERED_MODELS, none holding the key.
std::vector<std::string> in_offered_order(std::vector<ListedModel> listed, bool some_offered_prefix,
                                          std::string_view api_key,
                                          std::span<const std::string_view> later_models) {
  if (some_offered_prefix) {
    std::erase_if(listed, [](const ListedModel& m) { return !m.id.starts_with(OFFERED_PREFIX); });
    std::stable_sort(listed.begin(), listed.end(), [](const ListedModel& a, const ListedModel& b) {
      return a.created > b.created;
    });
  }
  // A player who takes the first model offered plays at low cost and without long waits.
  std::stable_sort(listed.begin(), listed.end(), [&](const ListedModel& a, const ListedModel& b) {
    return speed_rank(a.id, later_models) < speed_rank(b.id, later_models);
  });
  std::vector<std::string> ids;
  for (ListedModel& m : listed) {
    if (ids.size() == MAX_OFFERED_MODELS)
      break;
    if (hide_key(m.id, api_key) == m.id)
      ids.push_back(std::move(m.id));
  }
  return ids;
}

}  // namespace

bool is_plainly_not_chat_model(std::string_view id) {
  std::string lower = to_lower_ascii(id);
  return has_word(lower, LEFT_OUT_WORDS) ||
         std::any_of(std::begin(LEFT_OUT_PARTS), std::end(LEFT_OUT_PARTS),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

bool is_reasoning_model(std::string_view id) {
  const std::size_t slash = id.rfind('/');
  const std::string name =
      to_lower_ascii(slash == std::string_view::npos ? id : id.substr(slash + 1));
  const std::string_view first = std::string_view(name).substr(0, name.find_first_of(WORD_ENDS));
  if (first == "o1" || first == "o3" || first == "o4")
    return true;
  const std::string_view CHAT_WORD[] = {"chat"};
  if (name.starts_with("gpt-5") && !has_word(name, CHAT_WORD))
    return true;
  return has_word(name, REASONING_WORDS);
}

bool is_shown_as_is(std::string_view id) {
  return !id.empty() && shown_line(id) == id;
}

std::vector<std::string> offered_models(std::string_view body, std::time_t now,
                                        const std::vector<std::string>& left_out,
                                        std::string_view api_key,
                                        std::span<const std::string_view> later_models) {
  std::optional<std::vector<ModelEntry>> entries = read_model_list(body);
  if (!entries)
    return {};
  return offered_models(std::move(*entries), now, left_out, api_key, later_models);
}

std::vector<std::string> offered_models(std::vector<ModelEntry> entries, std::time_t now,
                                        const std::vector<std::string>& left_out,
                                        std::string_view api_key,
                                        std::span<const std::string_view> later_models) {
  std::vector<ListedModel> listed;
  std::set<std::string> seen;
  bool some_offered_prefix = false;
  for (ModelEntry& entry : entries) {
    if (!is_choosable(entry, now, left_out) || !seen.insert(entry.id).second)
      continue;
    some_offered_prefix = some_offered_prefix || entry.id.starts_with(OFFERED_PREFIX);
    listed.push_back({std::move(entry.id), entry.created, std::move(entry.aliases)});
  }
  // One model under two names is offered once: the player would pick the same twice.
  ListedById by_id;
  for (const ListedModel& m : listed)
    by_id.emplace(m.id, &m);
  std::vector<bool> is_again(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i)
    is_again[i] = is_listed_again(listed[i], i, listed, by_id);
  std::vector<ListedModel> once;
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (!is_again[i])
      once.push_back(std::move(listed[i]));
  return in_offered_order(std::move(once), some_offered_prefix, api_key, later_models);
}
