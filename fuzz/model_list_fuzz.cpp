// Fuzz target: the model list (offered_models in model_list.h).
//
// Input: a model-list reply body, any bytes; its first byte also chooses, and its lines also
// name, the entries of a list built from it. Properties: at most MAX_OFFERED_MODELS ids, each
// shown as it is (safe to show) and none plainly a model that cannot chat; when one is a gpt-
// model all are; nothing is thrown but std::bad_alloc. Of a list built of ids that may be
// offered (none a dated snapshot or an alias of another), with shutdown dates to come or past,
// one id left out by the caller, and some ids gpt- models: the ids offered are the listed ones
// not shut down, not left out and not plainly unable to chat (the gpt- ones of them, when there
// are any), all of them when they are eight at most, else eight of them.
#include <algorithm>
#include <new>

#include "fuzz_support.h"
#include "model_list.h"

namespace {

// 2026-12-15 00:00 UTC: shutdown dates in the seeds fall on either side of it.
const std::time_t NOW = 1797292800;

std::vector<std::string> models_or_fail(std::string_view body) {
  try {
    return offered_models(body, NOW);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fuzz_fail_for_exception("reading a model list");
  }
}

void check_any_body(std::string_view body) {
  std::vector<std::string> models = models_or_fail(body);
  if (models.size() > MAX_OFFERED_MODELS) {
    fuzz_fail("more models than the limit", std::to_string(models.size()));
  }
  bool any_gpt = false;
  bool all_gpt = true;
  for (const std::string& id : models) {
    check_displayable(id, "a model id");
    if (!is_shown_as_is(id) || is_plainly_not_chat_model(id)) {
      fuzz_fail("a model id that cannot be offered", escaped(id));
    }
    any_gpt = any_gpt || id.starts_with("gpt-");
    all_gpt = all_gpt && id.starts_with("gpt-");
  }
  if (any_gpt && !all_gpt) {
    fuzz_fail("gpt- models are listed beside others", escaped(body));
  }
}

// A built list's entry: an id and whether it is still served at NOW.
struct BuiltEntry {
  std::string id;
  bool is_served;
};

// The input's lines, each made an id that may be offered: distinct (a number first), of the
// bytes that model ids hold, ending in a letter, so that none reads as a dated snapshot or an
// X-latest alias of another; with "gpt-" before every other one when the choice says so.
std::vector<BuiltEntry> built_entries(std::string_view input, unsigned char choice) {
  const std::size_t MAX_ENTRIES = 12;
  std::vector<BuiltEntry> entries;
  for (std::size_t line = 0; line < MAX_ENTRIES && !input.empty(); ++line) {
    std::string_view text = input.substr(0, input.find('\n'));
    input.remove_prefix(std::min(input.size(), text.size() + 1));
    std::string id =
        ((choice & 1) != 0 && line % 2 == 0 ? "gpt-" : "m") + std::to_string(line) + "-";
    for (char c : text.substr(0, 40)) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
          c == '/' || c == '_')
        id += c;
    }
    entries.push_back({id + "x", ((choice >> 1) >> (line % 7) & 1) == 0});
  }
  return entries;
}

std::string list_body(const std::vector<BuiltEntry>& entries) {
  std::string body = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    body += (i == 0 ? "" : ",") + std::string(R"({"id":")") + entries[i].id +
            R"(","object":"model","created":)" + std::to_string(1700000000 + i) +
            R"(,"owned_by":"x","shutdown_date":")" +
            (entries[i].is_served ? "2099-01-01" : "2026-12-15") + R"("})";
  }
  return body + "]}";
}

void check_built_list(std::string_view input, unsigned char choice) {
  const std::vector<BuiltEntry> entries = built_entries(input, choice);
  const std::vector<std::string> left_out = {entries.empty() ? "" : entries.back().id};
  std::vector<std::string> expected;
  for (const BuiltEntry& entry : entries) {
    if (entry.is_served && entry.id != left_out.front() && !is_plainly_not_chat_model(entry.id))
      expected.push_back(entry.id);
  }
  if (std::any_of(expected.begin(), expected.end(),
                  [](const std::string& id) { return id.starts_with("gpt-"); }))
    std::erase_if(expected, [](const std::string& id) { return !id.starts_with("gpt-"); });
  std::vector<std::string> offered = offered_models(list_body(entries), NOW, left_out);
  std::sort(expected.begin(), expected.end());
  std::sort(offered.begin(), offered.end());
  const bool is_each_expected =
      std::includes(expected.begin(), expected.end(), offered.begin(), offered.end());
  if (!is_each_expected || offered.size() != std::min(expected.size(), MAX_OFFERED_MODELS) ||
      std::adjacent_find(offered.begin(), offered.end()) != offered.end())
    fuzz_fail("the models offered of a built list are not the ones it lists to offer",
              escaped(list_body(entries)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    check_any_body(body);
    if (size > 0)
      check_built_list(body.substr(1), data[0]);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
