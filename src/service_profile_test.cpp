// Tests of the services' rows: which host picks which row, and the model prefix left out.
#include "service_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "base_url.h"

namespace {

TEST(ServiceProfile, EachHostPicksItsRow) {
  // Three rows share the name "OpenAI": the public host, this machine and any other host. The name
  // alone can't tell them apart, so `is_other` marks the cases that must fall through to
  // OTHER_PROFILE.
  struct HostCase {
    const char* url;
    const char* name;
    bool is_other = false;
  };
  // A row host with a leading dot needs something before it: "openai.azure.com" has 16 characters
  // against the 17 of ".openai.azure.com", so it matches no row. The remaining hosts must be
  // equal, which leaves out "eu.api.groq.com". One dot at the end is dropped before comparing, so
  // "api.openai.com." still finds its row.
  const HostCase cases[] = {
      {"https://api.openai.com/v1", "OpenAI"},
      {"https://API.OpenAI.com./v1", "OpenAI"},
      {"https://my-resource.openai.azure.com/openai/v1", "Azure OpenAI"},
      {"https://My-Resource.OpenAI.Azure.com./openai/v1", "Azure OpenAI"},
      {"https://generativelanguage.googleapis.com/v1beta/openai", "Gemini"},
      {"https://api.groq.com/openai/v1", "Groq"},
      {"https://openrouter.ai/api/v1", "OpenRouter"},
      {"https://api.deepseek.com", "DeepSeek"},
      {"https://api.mistral.ai/v1", "Mistral"},
      // Only the host itself: no name under it or around it, and nothing before an @.
      {"https://openai.azure.com/openai/v1", "OpenAI", true},
      {"https://x.openai.azure.com.example.org/v1", "OpenAI", true},
      {"https://eu.api.groq.com/openai/v1", "OpenAI", true},
      {"https://openrouter.ai.example/api/v1", "OpenAI", true},
      {"https://api.mistral.ai@example.org/v1", "OpenAI", true},
      {"https://example.org/api.deepseek.com", "OpenAI", true},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.url);
    const BaseUrl base_url = read_base_url(c.url);
    EXPECT_EQ(base_url.profile->name, c.name);
    // Rows are compared by address, since profiles are references into one table and names repeat.
    EXPECT_EQ(base_url.profile == &OTHER_PROFILE, c.is_other);
    EXPECT_FALSE(base_url.is_this_machine);
  }
}

// The loopback flag is tested before any host is compared, so the port and the spelling of the
// address play no part in the choice of row.
TEST(ServiceProfile, ThisMachineKeepsOpenAisPromptAndKeyForm) {
  for (const char* url : {"http://localhost:11434/v1", "http://127.0.0.1:8080/v1",
                          "http://[::1]:8000/v1", "https://LOCALHOST:8443/v1"}) {
    SCOPED_TRACE(url);
    const BaseUrl base_url = read_base_url(url);
    EXPECT_EQ(base_url.profile, &THIS_MACHINE_PROFILE);
    EXPECT_EQ(base_url.profile->name, "OpenAI");
    EXPECT_EQ(base_url.profile->key_form, KeyForm::openai);
    EXPECT_TRUE(base_url.profile->is_players_server);
  }
}

// The lookup returns the first match in table order, so a new row whose host also fits a later row
// would take that row's place. This test fails then.
TEST(ServiceProfile, RowsWithAHostAreFoundByIt) {
  // Every row that names a host is the one that host picks, so no row hides another.
  for (const ServiceProfile& row : service_profiles()) {
    // Rows without a host are picked by the loopback flag or as the fallback, so no host leads
    // back to them.
    if (row.host.empty())
      continue;
    SCOPED_TRACE(std::string(row.name));
    // A host that starts with a dot matches only longer names, so a label goes in front, as in
    // "name.openai.azure.com".
    const std::string host =
        row.host.starts_with('.') ? "name" + std::string(row.host) : std::string(row.host);
    EXPECT_EQ(&profile_for_host(host, false), &row);
  }
}

TEST(ServiceProfile, KeyRefusedReasons) {
  EXPECT_TRUE(is_key_refused_reason("API_KEY_INVALID"));
  // Most rows leave their reason empty; without the lookup's check for that, an empty reason would
  // equal theirs and pass as a refused key.
  EXPECT_FALSE(is_key_refused_reason(""));
  EXPECT_FALSE(is_key_refused_reason("api_key_invalid"));
  EXPECT_FALSE(is_key_refused_reason("API_KEY_SERVICE_BLOCKED"));
}

// Each row's words, read at any host.
TEST(ServiceProfile, RefusalWords) {
  // Messages are given in lower case because the search is case-sensitive and the rows' words are
  // lower case; callers lower the text first. The two flags are independent: a model that cannot
  // chat is not counted by says_model_refused, and is_model_refused joins the two.
  const struct {
    const char* lower_message;
    bool is_refused;
    bool is_not_chat;
  } cases[] = {
      {"the model `gpt-9` does not exist or you do not have access to it.", true, false},
      {"model not exist", true, false},
      {"the model `gemma2-9b-it` has been decommissioned", true, false},
      {"x/y is not a valid model id", true, false},
      {"invalid model: mistral-huge", true, false},
      {"models/x is not found for api version v1main, or is not supported for generatecontent.",
       true, false},
      {"model \"qwen9\" not found, try pulling it first", true, false},
      {"\"all-minilm:latest\" does not support chat", false, true},
      {"this is not a chat model and thus not supported in the v1/chat/completions endpoint.",
       false, true},
      {"this model is only supported in v1/responses and not in v1/chat/completions.", false, true},
      {"max_tokens is too large", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower_message);
    EXPECT_EQ(says_model_refused(c.lower_message), c.is_refused);
    EXPECT_EQ(says_not_chat(c.lower_message), c.is_not_chat);
  }
}

TEST(ServiceProfile, ModelPrefixLeftOut) {
  EXPECT_EQ(without_model_prefix("models/gemini-2.5-flash"), "gemini-2.5-flash");
  EXPECT_EQ(without_model_prefix("gemini-2.5-flash"), "gemini-2.5-flash");
  // Only a prefix that some row names is removed, so a vendor's "openai/" stays part of the name.
  EXPECT_EQ(without_model_prefix("openai/gpt-4o-mini"), "openai/gpt-4o-mini");
  // The prefix alone leaves an empty name, which callers must be ready for.
  EXPECT_EQ(without_model_prefix("models/"), "");
}

}  // namespace
