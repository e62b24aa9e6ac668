// Reading the service's model list for a message that suggests models a player can use.
#include "model_list.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <set>

#include "json_text.h"
#include "text.h"

namespace {

const char* const OFFERED_PREFIX = "gpt-";
// Real model ids are short; a longer one would only bury the message.
const std::size_t MAX_ID_BYTES = 100;
const std::time_t SECONDS_PER_DAY = 24 * 60 * 60;

struct ListedModel {
  std::string id;
  long long created;
};

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long long days_from_civil(long long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  long long era = (year >= 0 ? year : year - 399) / 400;
  long long year_of_era = year - era * 400;
  long long day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

bool is_leap_year(long long year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The first second (UTC) of a "YYYY-MM-DD" date; false when the text is no such date.
bool parse_date(const std::string& text, std::time_t* start) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9')
      return false;
  long long year = std::stoll(text.substr(0, 4));
  unsigned month = static_cast<unsigned>(std::stoul(text.substr(5, 2)));
  unsigned day = static_cast<unsigned>(std::stoul(text.substr(8, 2)));
  const unsigned days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1)
    return false;
  unsigned last_day = days_in_month[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
  if (day > last_day)
    return false;
  *start = static_cast<std::time_t>(days_from_civil(year, month, day) * SECONDS_PER_DAY);
  return true;
}

// A model that is shut down from the start of its shutdown day on.
bool is_shut_down(const nlohmann::json& entry, std::time_t now) {
  auto shutdown = entry.find("shutdown_date");
  if (shutdown == entry.end() || !shutdown->is_string())
    return false;
  std::time_t start = 0;
  return parse_date(shutdown->get<std::string>(), &start) && start <= now;
}

long long created_of(const nlohmann::json& entry) {
  auto created = entry.find("created");
  if (created == entry.end() || !created->is_number_integer())
    return 0;
  return created->is_number_unsigned() && created->get<unsigned long long>() > LLONG_MAX
             ? LLONG_MAX
             : created->get<long long>();
}

}  // namespace

std::string model_id_text(std::string_view id) {
  std::string text = display_text(id);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return strip(text);
}

std::vector<std::string> offered_models(std::string_view body, std::time_t now, std::size_t limit) {
  if (!is_json_tree_small(body))
    return {};
  std::string repaired;
  nlohmann::json list = nlohmann::json::parse(readable_json_text(body, repaired), nullptr, false);
  if (!list.is_object())
    return {};
  auto data = list.find("data");
  if (data == list.end() || !data->is_array())
    return {};

  std::vector<ListedModel> listed;
  std::set<std::string> seen;
  bool some_offered_prefix = false;
  for (const nlohmann::json& entry : *data) {
    if (!entry.is_object())
      continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || is_shut_down(entry, now))
      continue;
    const std::string& raw = id->get_ref<const std::string&>();
    if (raw.size() > MAX_ID_BYTES)
      continue;
    std::string shown = model_id_text(raw);
    if (shown.empty() || !seen.insert(shown).second)
      continue;
    some_offered_prefix = some_offered_prefix || shown.starts_with(OFFERED_PREFIX);
    listed.push_back({shown, created_of(entry)});
  }
  if (some_offered_prefix) {
    std::erase_if(listed, [](const ListedModel& m) { return !m.id.starts_with(OFFERED_PREFIX); });
    std::stable_sort(listed.begin(), listed.end(), [](const ListedModel& a, const ListedModel& b) {
      return a.created > b.created;
    });
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < listed.size() && i < limit; ++i)
    ids.push_back(listed[i].id);
  return ids;
}
