// Unit tests of reading the service's model list for the models a player may choose.
#include "model_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_profile.h"

namespace {

// 2026-12-15 12:00:00 UTC.
const std::time_t NOW = 1'797'336'000;

using Ids = std::vector<std::string>;

// Each row is a whole reply body with the exact list expected from it. The vectors are compared
// element by element, so a row checks the order and the cut at the limit as well as which ids
// survive.
struct ListCase {
  const char* name;
  std::string body;
  Ids ids;
};

// The dates turn on NOW being noon UTC: a model shut down on 2026-12-15 is already gone, one with
// 2026-12-16 stays. A date that does not parse hides nothing. gpt-f (February 30) and gpt-g (a
// one-digit month) are kept, although a lenient reader would place both in the past and drop them.
TEST(OfferedModels, WhichModelsInWhichOrder) {
  // The order rows need care when edited. gpt-5-nano and gpt-5-mini share created 8, so they keep
  // their list order, and gpt-5.1 comes last although its 9 is the newest. In the row of other
  // services' thinking models, eleven ids qualify: two low-cost, two low-cost that think, three
  // others, then deepseek-reasoner as the eighth. The remaining three thinking ones fall to the
  // limit. The id openai/gpt-4.1-mini does not hide its neighbours there, because it does not
  // start with gpt-.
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
       R"({"data":[{"id":"gpt-x1","created":1},{"id":"gpt-x2","created":2},
           {"id":"gpt-x3","created":3},{"id":"gpt-x4","created":4},{"id":"gpt-x5","created":5},
           {"id":"gpt-x6","created":6},{"id":"gpt-x7","created":7},{"id":"gpt-x8","created":8},
           {"id":"gpt-x9","created":9}]})",
       {"gpt-x9", "gpt-x8", "gpt-x7", "gpt-x6", "gpt-x5", "gpt-x4", "gpt-x3", "gpt-x2"}},
      {"only ids shown as they are, once each",
       "{\"data\":[{\"id\":\"gpt-\\u001b[2J\"},{\"id\":\"gpt-a\\nb\\tc\"},{\"id\":\"gpt-\xff\"},"
       "{\"id\":\"gpt-\\ud800\"},{\"id\":\" gpt-b\"},{\"id\":\"gpt-c\"},{\"id\":\"gpt-c\"},"
       "{\"id\":\"  \"},{\"id\":\"\"},{\"id\":7},{}]}",
       {"gpt-c"}},
      {"plainly no chat models",
       R"({"data":[{"id":"gpt-4o-transcribe","created":9},{"id":"gpt-4o","created":1},
           {"id":"gpt-image-1","created":9},{"id":"gpt-4o-mini-tts","created":9},
           {"id":"gpt-4o-realtime-preview","created":9},{"id":"gpt-audio","created":9}]})",
       {"gpt-4o"}},
      {"only plainly no chat models and others: the others as given",
       R"({"data":[{"id":"gpt-image-1"},{"id":"nomic-embed-text"},{"id":"llama3.1:8b"}]})",
       {"llama3.1:8b"}},
      {"odd created values sort as oldest",
       R"({"data":[{"id":"gpt-a","created":"9"},{"id":"gpt-b","created":1.5},
           {"id":"gpt-c","created":18446744073709551615},{"id":"gpt-d","created":-3}]})",
       {"gpt-c", "gpt-a", "gpt-b", "gpt-d"}},
      {"low-cost models that answer at once first, then low-cost ones that think, then the "
       "others so; each group newest first",
       R"({"data":[{"id":"gpt-5.1","created":9},{"id":"gpt-4.1-mini","created":5},
           {"id":"gpt-4o","created":4},{"id":"gpt-5-nano","created":8},
           {"id":"gpt-4o-mini","created":3},{"id":"gpt-5-pro","created":9},
           {"id":"gpt-5-codex","created":9},{"id":"gpt-5.1-chat-latest","created":7},
           {"id":"gpt-5-mini","created":8}]})",
       {"gpt-4.1-mini", "gpt-4o-mini", "gpt-5-nano", "gpt-5-mini", "gpt-5.1-chat-latest", "gpt-4o",
        "gpt-5.1"}},
      {"thinking models of other services after the others, prefixes or not",
       R"({"data":[{"id":"deepseek-reasoner"},{"id":"deepseek-chat"},
           {"id":"deepseek-r1:70b"},{"id":"qwq:32b"},{"id":"llama3.2:latest"},
           {"id":"openai/o4-mini"},{"id":"openai/gpt-4.1-mini"},{"id":"magistral-small-2509"},
           {"id":"mistral-small-2506"},{"id":"kimi-k2-thinking"},{"id":"kimi-k2"}]})",
       {"openai/gpt-4.1-mini", "mistral-small-2506", "openai/o4-mini", "magistral-small-2509",
        "deepseek-chat", "llama3.2:latest", "kimi-k2", "deepseek-reasoner"}},
      {"low-cost words of other services, not parts of words",
       R"({"data":[{"id":"models/gemini-2.5-pro"},{"id":"models/gemini-2.5-flash"},
           {"id":"llama-3.3-70b-versatile"},{"id":"llama-3.1-8b-instant"},
           {"id":"gemini-2.0-flash-lite"}]})",
       {"models/gemini-2.5-flash", "llama-3.1-8b-instant", "gemini-2.0-flash-lite",
        "llama-3.3-70b-versatile"}},
      {"dated snapshots only where the alias is not listed",
       R"({"data":[{"id":"gpt-4o-2024-08-06","created":9},{"id":"gpt-4o","created":1},
           {"id":"gpt-4-0613","created":8},{"id":"gpt-4","created":2},
           {"id":"gpt-4.1-2025-04-14","created":7},{"id":"gpt-4o-mini-2024-07-18","created":6},
           {"id":"gpt-4o-mini","created":3}]})",
       {"gpt-4o-mini", "gpt-4.1-2025-04-14", "gpt-4", "gpt-4o"}},
      {"-MMDD only when it is a day of the year",
       R"({"data":[{"id":"ministral-8b-2512"},{"id":"ministral-8b"},{"id":"model-1301"},
           {"id":"model"},{"id":"model-0230"},{"id":"model-0229"}]})",
       {"ministral-8b-2512", "ministral-8b", "model-1301", "model", "model-0230"}},
      {"X-latest stands for the X-NNNN it names, and older ones; a newer one is kept",
       R"({"data":[
           {"id":"mistral-large-2411","aliases":["mistral-large-latest"]},
           {"id":"mistral-large-latest","aliases":["mistral-large-2411"]},
           {"id":"mistral-large-2407"},
           {"id":"ministral-8b-2410","aliases":["ministral-8b-latest"]},
           {"id":"ministral-8b-latest","aliases":["ministral-8b-2410"]},
           {"id":"ministral-8b-2512"},
           {"id":"mistral-medium-2508","aliases":["mistral-medium-latest","mistral-medium"]},
           {"id":"mistral-medium","aliases":["mistral-medium-2508","mistral-medium-latest"]},
           {"id":"mistral-medium-latest","aliases":["mistral-medium-2508","mistral-medium"]},
           {"id":"codestral-2501"},{"id":"codestral-latest"},
           {"id":"open-mistral-nemo","aliases":["open-mistral-nemo-2407"]},
           {"id":"open-mistral-nemo-2407","aliases":["open-mistral-nemo"]}]})",
       {"ministral-8b-latest", "ministral-8b-2512", "mistral-large-latest", "mistral-medium-latest",
        "codestral-latest", "open-mistral-nemo"}},
      {"not a list", R"({"data":{"id":"gpt-4"}})", {}},
      {"an error body", R"({"error":{"message":"no"}})", {}},
      {"no JSON", "<html>Bad gateway</html>", {}},
      {"empty", "", {}},
  };
  // In the X-latest row, mistral-large-latest names 2411, so 2411 and the older 2407 both go.
  // ministral-8b-latest names 2410, so 2512 is newer and stays. codestral-latest gives no aliases,
  // so 2501 goes. The ministral ids lead although the mistral-large ones are listed before them,
  // which shows that they rank as low-cost. In the -MMDD row, 0229 counts as a day and is dropped
  // beside its alias, while 0230, 1301 and 2512 are ordinary parts of a name.
  for (const ListCase& c : cases) {
    // All rows share one EXPECT line, so without the trace a failure would not say which row it
    // came from.
    SCOPED_TRACE(c.name);
    // The other parameters keep their defaults here: no refused ids, no key and no later models.
    // Each result therefore depends on the body and NOW alone.
    EXPECT_EQ(offered_models(c.body, NOW), c.ids);
  }
}

// Enter takes the first model offered: on each service a stable one that answers at once, before
// previews, experiments, models that think first and systems that run tools. The lists are in
// the order and spelling that each service gives.
TEST(OfferedModels, FirstOnEachServiceAStableModelThatAnswersAtOnce) {
  // The host is an input here, not just a label: it selects the profile whose later_models moves
  // ids to the back. The same body under another host can give another order.
  struct ServiceList {
    const char* host;
    std::string body;
    Ids ids;
  };
  // In the first row the pro preview is left out by kind, which leaves ten ids for eight places.
  // models/gemini-2.5-flash has no preview word, yet it stands among the previews because the
  // host's profile names it; under llm.example.org the same model comes before its preview.
  // Likewise groq/compound-mini is moved back on its own service but leads elsewhere, where its
  // word mini counts. Within the later group the usual ranking still holds, so the low-cost models
  // that think, or come last in the list, are the ones cut.
  const ServiceList cases[] = {
      {"generativelanguage.googleapis.com",
       R"({"data":[{"id":"models/gemini-2.5-pro-preview-06-05"},
           {"id":"models/gemini-2.5-flash-preview-05-20"},{"id":"models/gemini-2.5-flash"},
           {"id":"models/gemini-2.5-flash-lite-preview-06-17"},
           {"id":"models/gemini-2.5-flash-lite"},{"id":"models/gemini-2.0-flash-exp"},
           {"id":"models/gemini-2.0-flash"},{"id":"models/gemini-2.0-flash-thinking-exp-01-21"},
           {"id":"models/gemma-3-27b-it"},{"id":"models/gemini-flash-latest"},
           {"id":"models/learnlm-2.0-flash-experimental"}]})",
       {"models/gemini-2.5-flash-lite", "models/gemini-2.0-flash", "models/gemma-3-27b-it",
        "models/gemini-2.5-flash-preview-05-20", "models/gemini-2.5-flash",
        "models/gemini-2.5-flash-lite-preview-06-17", "models/gemini-2.0-flash-exp",
        "models/gemini-flash-latest"}},
      {"api.groq.com",
       R"({"data":[{"id":"groq/compound-mini"},{"id":"groq/compound"},
           {"id":"llama-3.1-8b-instant"},{"id":"llama-3.3-70b-versatile"},
           {"id":"openai/gpt-oss-20b"},{"id":"qwen/qwen3-32b"},
           {"id":"moonshotai/kimi-k2-instruct-0905"},
           {"id":"meta-llama/llama-4-scout-17b-16e-instruct"}]})",
       {"llama-3.1-8b-instant", "llama-3.3-70b-versatile", "openai/gpt-oss-20b", "qwen/qwen3-32b",
        "moonshotai/kimi-k2-instruct-0905", "meta-llama/llama-4-scout-17b-16e-instruct",
        "groq/compound-mini", "groq/compound"}},
      {"openrouter.ai",
       R"({"data":[{"id":"google/gemini-2.5-flash-preview-09-2025"},{"id":"openai/o4-mini"},
           {"id":"openai/gpt-4o-mini"},{"id":"deepseek/deepseek-r1:free"}]})",
       {"openai/gpt-4o-mini", "openai/o4-mini", "deepseek/deepseek-r1:free",
        "google/gemini-2.5-flash-preview-09-2025"}},
      // Elsewhere the names alone decide: a preview still comes after a stable model.
      {"llm.example.org",
       R"({"data":[{"id":"groq/compound-mini"},{"id":"gemini-2.5-flash-preview-05-20"},
           {"id":"gemini-2.5-flash"}]})",
       {"groq/compound-mini", "gemini-2.5-flash", "gemini-2.5-flash-preview-05-20"}},
  };
  for (const ServiceList& c : cases) {
    SCOPED_TRACE(c.host);
    // The profile supplies only the order. The refused ids and the key are passed empty because
    // later_models is the last parameter and the two before it must be given to reach it.
    EXPECT_EQ(offered_models(c.body, NOW, {}, "", profile_for_host(c.host, false).later_models),
              c.ids);
  }
}

TEST(OfferedModels, LongIdsAreLeftOut) {
  // This makes 204 bytes, well over the bound. The gpt- prefix matters: without it the id would be
  // dropped anyway beside gpt-4o, and the test would pass without any length check.
  std::string long_id = "gpt-" + std::string(200, 'x');
  EXPECT_EQ(offered_models(R"({"data":[{"id":")" + long_id + R"("},{"id":"gpt-4o"}]})", NOW),
            Ids{"gpt-4o"});
  // The prefix takes four bytes, so the id is exactly MAX_MODEL_ID_BYTES long. It must be offered,
  // which pins the bound as inclusive: only longer ids are left out.
  const std::string longest = "gpt-" + std::string(MAX_MODEL_ID_BYTES - 4, 'x');
  EXPECT_EQ(offered_models(R"({"data":[{"id":")" + longest + R"("}]})", NOW), Ids{longest});
}

// What a shell or a .env reader would take for quoting, expansion or a word's end.
TEST(OfferedModels, IdsHoldingQuotesOrSpaceAreLeftOut) {
  // These strings are pasted into a JSON body, so a quote or backslash must be written as its JSON
  // escape. \"q\" reaches the filter as "q" in quotes, a\\b as one backslash, and \\t in the
  // ordinary literal as a tab. An unescaped quote would break the body and give an empty list
  // instead. The last two hold the ideographic space and the no-break space, so a check for ASCII
  // white space alone would fail.
  const std::vector<std::string> left_out = {
      R"(gpt-it's)", R"(gpt-${HOME})", R"(gpt-$x)", R"(gpt-`id`)",  R"(gpt-\"q\")",
      R"(gpt-a\\b)", "gpt-a b",        "gpt-a\\tb", "gpt-a\u3000b", "gpt-a\u00a0b"};
  for (const std::string& id : left_out) {
    SCOPED_TRACE(id);
    // gpt-4o in the same body shows that a bad id costs only its own entry. It also tells
    // filtering apart from a body that could not be read, which would give an empty list.
    EXPECT_EQ(offered_models(R"({"data":[{"id":")" + id + R"("},{"id":"gpt-4o"}]})", NOW),
              Ids{"gpt-4o"});
  }
}

// Nine models compete for eight places, and the one holding the key is the newest. If the list
// were cut to eight before the key check, gpt-x1 would be lost and seven ids would come back.
TEST(OfferedModels, IdsHoldingTheKeyAreLeftOutBeforeTheBound) {
  std::string body = R"({"data":[{"id":"gpt-sk-secret-1","created":9})";
  // Each created value equals the number in the id, so newest first means gpt-x8 down to gpt-x1.
  // The count matches MAX_OFFERED_MODELS and has to follow it if that changes.
  for (int i = 1; i <= 8; ++i)
    body += R"(,{"id":"gpt-x)" + std::to_string(i) + R"(","created":)" + std::to_string(i) + "}";
  body += "]}";
  EXPECT_EQ(offered_models(body, NOW, {}, "sk-secret-1"),
            (Ids{"gpt-x8", "gpt-x7", "gpt-x6", "gpt-x5", "gpt-x4", "gpt-x3", "gpt-x2", "gpt-x1"}));
}

TEST(OfferedModels, RefusedModelsAreLeftOut) {
  // llama3 is the witness for the order of steps: it may appear only when no gpt- id is left after
  // the refused ones are removed.
  const std::string body = R"({"data":[{"id":"gpt-4o","created":3},{"id":"gpt-4","created":2},
      {"id":"gpt-4.1","created":1},{"id":"llama3"}]})";
  EXPECT_EQ(offered_models(body, NOW, {"gpt-4"}), (Ids{"gpt-4o", "gpt-4.1"}));
  // One remaining gpt- model is enough to keep llama3 hidden.
  EXPECT_EQ(offered_models(body, NOW, {"gpt-4o", "gpt-4"}), Ids{"gpt-4.1"});
  // Left out exactly: neither a part of an id nor another spelling.
  EXPECT_EQ(offered_models(body, NOW, {"gpt-", "GPT-4O", " gpt-4.1"}),
            (Ids{"gpt-4o", "gpt-4", "gpt-4.1"}));
  // With every gpt- model refused, the others are offered.
  EXPECT_EQ(offered_models(body, NOW, {"gpt-4o", "gpt-4", "gpt-4.1"}), Ids{"llama3"});
}

struct KindCase {
  const char* id;
  bool not_chat;
};

// Calls the predicate directly, so a failure points at the table of id parts and not at parsing or
// ordering.
TEST(OfferedModels, WhichIdsArePlainlyNoChatModels) {
  // The false rows guard against matching too much. deliverance-7b holds "live" inside a word and
  // must pass, and the instruct in Llama-3.1-8B-Instruct is harmless although
  // gpt-3.5-turbo-instruct is refused. GPT-4O-Mini-TTS shows that case is ignored, and
  // gte-based-chat that the word chat does not rescue an id. A new part for the table needs a row
  // for what it catches and one for a near miss.
  const KindCase cases[] = {
      {"text-embedding-3-small", true},
      {"text-embedding-ada-002", true},
      {"nomic-embed-text:latest", true},
      {"omni-moderation-latest", true},
      {"text-moderation-stable", true},
      {"tts-1-hd", true},
      {"gpt-4o-mini-tts", true},
      {"whisper-1", true},
      {"gpt-4o-transcribe", true},
      {"gpt-4o-mini-transcribe", true},
      {"dall-e-3", true},
      {"gpt-image-1", true},
      {"chatgpt-image-latest", true},
      {"gpt-4o-realtime-preview-2025-06-03", true},
      {"gpt-realtime", true},
      {"gpt-audio", true},
      {"gpt-4o-audio-preview", true},
      {"GPT-4O-Mini-TTS", true},
      {"gpt-4o", false},
      {"gpt-4.1-mini", false},
      {"gpt-5", false},
      {"gpt-4o-search-preview", true},
      {"o3-deep-research", true},
      {"o4-mini-deep-research-2025-06-26", true},
      {"gpt-5-pro", true},
      {"o1-pro-2025-03-19", true},
      {"o3-pro", true},
      {"gpt-5-codex", true},
      {"codex-mini-latest", true},
      {"computer-use-preview", true},
      {"sora-2-pro", true},
      {"babbage-002", true},
      {"davinci-002", true},
      {"gpt-3.5-turbo-instruct", true},
      {"gpt-5-mini", false},
      {"gpt-4o-mini", false},
      {"gpt-5.1-chat-latest", false},
      {"o4-mini", false},
      {"models/gemini-2.5-flash", false},
      {"llama-3.1-8b-instant", false},
      {"meta-llama/Llama-3.1-8B-Instruct", false},
      {"chatgpt-4o-latest", false},
      {"o3-mini", false},
      {"llama3.1:8b", false},
      {"qwen2.5:7b-instruct", false},
      {"ft:gpt-4o-mini:org:name:id", false},
      {"mistral", false},
      {"models/gemini-2.0-flash-live-001", true},
      {"models/gemini-live-2.5-flash-preview", true},
      {"models/aqa", true},
      {"models/veo-3.0-generate-001", true},
      {"models/imagen-4.0-generate-001", true},
      {"models/gemini-2.5-flash-preview-tts", true},
      {"models/gemini-embedding-001", true},
      {"canopylabs/orpheus-v1-english", true},
      {"playai-tts-arabic", true},
      {"meta-llama/llama-guard-4-12b", true},
      {"meta-llama/llama-prompt-guard-2-86m", true},
      {"openai/gpt-oss-safeguard-20b", true},
      {"all-minilm:latest", true},
      {"bge-m3:latest", true},
      {"jeffh/intfloat-multilingual-e5-large:f16", true},
      {"gte-qwen2:1.5b", true},
      {"snowflake-arctic-embed2:latest", true},
      {"mxbai-embed-large:latest", true},
      {"mistral-ocr-latest", true},
      {"models/gemini-2.5-flash-lite", false},
      {"models/gemma-3-27b-it", false},
      {"deliverance-7b", false},
      {"qwen2.5:7b-instruct-q5_k_m", false},
      {"openai/gpt-oss-20b", false},
      {"qwen/qwen3-32b", false},
      {"bge", true},
      {"gte-based-chat", true},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_plainly_not_chat_model(c.id), c.not_chat);
  }
}

struct ThinkCase {
  const char* id;
  bool thinks;
};

TEST(OfferedModels, WhichModelsThinkBeforeEachAnswer) {
  // The near misses show that names are matched by whole words after the prefix: foo4-mini
  // contains o4 but does not think, while openai/o3 does. The -chat models are the exception
  // within gpt-5, with or without a minor version, and r1 counts at the start of a name as well as
  // after a hyphen.
  const ThinkCase cases[] = {
      {"o1", true},
      {"o3-mini", true},
      {"o4-mini", true},
      {"openai/o3", true},
      {"gpt-5", true},
      {"gpt-5-nano", true},
      {"gpt-5.1", true},
      {"openai/gpt-5-mini", true},
      {"deepseek-reasoner", true},
      {"deepseek-r1:8b", true},
      {"deepseek/deepseek-r1-0528:free", true},
      {"qwq:32b", true},
      {"magistral-medium-latest", true},
      {"models/gemini-2.0-flash-thinking-exp", true},
      {"moonshotai/kimi-k2-thinking", true},
      {"gpt-5-chat-latest", false},
      {"gpt-5.1-chat-latest", false},
      {"gpt-4.1-mini", false},
      {"gpt-4o", false},
      {"o4", true},
      {"foo4-mini", false},
      {"deepseek-chat", false},
      {"llama3.2:latest", false},
      {"r1-1776", true},
      {"mistral-small-latest", false},
      {"models/gemini-2.5-flash", false},
  };
  for (const ThinkCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_reasoning_model(c.id), c.thinks);
  }
}

TEST(OfferedModels, ShownAsIs) {
  // Characters outside ASCII are fine as long as they print, as the last id shows. The id is
  // streamed into the message because these loops have no trace.
  for (const char* id : {"gpt-4o", "llama3.1:8b", "ft:gpt-4o-mini:org:name:id", "a/b@c", "Ä"})
    EXPECT_TRUE(is_shown_as_is(id)) << id;
  // An empty id fails too, as there is nothing to pick. The others would change on the screen:
  // outer white space, a line break, an escape sequence that clears the terminal, a byte that is
  // not UTF-8, and U+0085, a control character that is valid UTF-8 and so passes a check of the
  // encoding alone.
  for (const char* id : {"", " gpt-4o", "gpt-4o\t", "a\nb", "a\x1b[2J", "\xff", "a\u0085b"})
    EXPECT_FALSE(is_shown_as_is(id)) << id;
}

}  // namespace
