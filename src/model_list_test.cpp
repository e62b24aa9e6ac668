// Unit tests of reading the service's model list for suggestions.
#include "model_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 2026-12-15 12:00:00 UTC.
const std::time_t NOW = 1'797'336'000;

using Ids = std::vector<std::string>;

struct ListCase {
  const char* name;
  std::string body;
  Ids ids;
};

TEST(OfferedModels, WhichModelsInWhichOrder) {
  const ListCase cases[] = {
      {"gpt- ids only, newest first; ties keep their order",
       R"({"object":"list","data":[
           {"id":"gpt-4o","created":20},{"id":"whisper-1","created":99},
           {"id":"gpt-4.1-mini","created":30},{"id":"gpt-4o-2","created":20},
           {"id":"text-embedding-3-small","created":50},{"id":"gpt-x"}]})",
       {"gpt-4.1-mini", "gpt-4o", "gpt-4o-2", "gpt-x"}},
      {"shut down from the start of the shutdown day on",
       R"({"data":[{"id":"gpt-a","shutdown_date":"2026-12-15"},
                   {"id":"gpt-b","shutdown_date":"2026-12-16"},
                   {"id":"gpt-c","shutdown_date":"2025-01-01"},
                   {"id":"gpt-d","shutdown_date":null},
                   {"id":"gpt-e","shutdown_date":"15.12.2026"},
                   {"id":"gpt-f","shutdown_date":"2026-02-30"},
                   {"id":"gpt-g","shutdown_date":"2026-1-01"}]})",
       {"gpt-b", "gpt-d", "gpt-e", "gpt-f", "gpt-g"}},
      {"no gpt- ids: as given",
       R"({"data":[{"id":"llama3.1:8b","created":1},
           {"id":"qwen2.5:7b","created":9},{"id":"mistral"}]})",
       {"llama3.1:8b", "qwen2.5:7b", "mistral"}},
      {"a retired gpt- id does not hide the others",
       R"({"data":[{"id":"gpt-4","shutdown_date":"2026-10-23"},{"id":"llama3"}]})",
       {"llama3"}},
      {"at most the limit",
       R"({"data":[{"id":"gpt-1","created":1},{"id":"gpt-2","created":2},
           {"id":"gpt-3","created":3},{"id":"gpt-4","created":4},{"id":"gpt-5","created":5},
           {"id":"gpt-6","created":6},{"id":"gpt-7","created":7},{"id":"gpt-8","created":8},
           {"id":"gpt-9","created":9}]})",
       {"gpt-9", "gpt-8", "gpt-7", "gpt-6", "gpt-5", "gpt-4", "gpt-3", "gpt-2"}},
      {"ids made safe, on one line, once each",
       "{\"data\":[{\"id\":\"gpt-\\u001b[2J\"},{\"id\":\"gpt-a\\nb\\tc\"},{\"id\":\"gpt-\xff\"},"
       "{\"id\":\"gpt-\\ud800\"},{\"id\":\"gpt-a\\nb\\tc\"},{\"id\":\"  \"},{\"id\":7},{}]}",
       {"gpt-\uFFFD[2J", "gpt-a b c", "gpt-\uFFFD"}},
      {"odd created values sort as oldest",
       R"({"data":[{"id":"gpt-a","created":"9"},{"id":"gpt-b","created":1.5},
           {"id":"gpt-c","created":18446744073709551615},{"id":"gpt-d","created":-3}]})",
       {"gpt-c", "gpt-a", "gpt-b", "gpt-d"}},
      {"not a list", R"({"data":{"id":"gpt-4"}})", {}},
      {"an error body", R"({"error":{"message":"no"}})", {}},
      {"no JSON", "<html>Bad gateway</html>", {}},
      {"empty", "", {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offered_models(c.body, NOW), c.ids);
  }
}

TEST(OfferedModels, LongIdsAreLeftOut) {
  std::string long_id = "gpt-" + std::string(200, 'x');
  EXPECT_EQ(offered_models(R"({"data":[{"id":")" + long_id + R"("},{"id":"gpt-4o"}]})", NOW),
            Ids{"gpt-4o"});
}

TEST(OfferedModels, LimitZeroGivesNothing) {
  EXPECT_EQ(offered_models(R"({"data":[{"id":"gpt-4o"}]})", NOW, 0), Ids{});
}

}  // namespace
