// The services' rows: how each is recognised and where it differs from the others.
#include "service_profile.h"

#include <algorithm>

namespace {

// gemini-2.5-flash thinks before it answers unless told not to; gemini-flash-latest follows the
// newest Flash, previews among them.
const std::string_view GEMINI_LATER[] = {"gemini-2.5-flash", "gemini-flash-latest"};
// Groq's compound systems search the web and run code on their way to an answer.
const std::string_view GROQ_LATER[] = {"compound", "compound-mini"};

// The words that refuse a model: OpenAI's, Groq's and DeepSeek's "does not exist" ("Model Not
// Exist"), Groq's "has been decommissioned", OpenRouter's "is not a valid model ID", Mistral's
// "Invalid model", Gemini's "is not found ... or is not supported for generateContent", and on
// this machine llama.cpp's "model not found" and Ollama's "model ... not found".
const std::string_view OPENAI_REFUSED[] = {"not exist"};
const std::string_view GROQ_REFUSED[] = {"not exist", "decommissioned"};
const std::string_view OPENROUTER_REFUSED[] = {"not a valid model"};
const std::string_view MISTRAL_REFUSED[] = {"invalid model"};
const std::string_view GEMINI_REFUSED[] = {"not found", "generatecontent"};
const std::string_view THIS_MACHINE_REFUSED[] = {"not found"};
// A model that cannot chat: OpenAI's "This is not a chat model" and "only supported in
// v1/responses", Groq's "does not support chat completions", Ollama's "does not support chat".
const std::string_view OPENAI_NOT_CHAT[] = {"not a chat model", "only supported in v1/responses"};
const std::string_view DOES_NOT_CHAT[] = {"does not support chat"};

// Rows with a host come first; the last two are picked by what the host is not.
constexpr ServiceProfile SERVICE_PROFILES[] = {
    {.name = "OpenAI",
     .host = "api.openai.com",
     .key_form = KeyForm::openai,
     .is_named_in_messages = true,
     .example_model = "gpt-4.1-mini",
     .model_refused_words = OPENAI_REFUSED,
     .not_chat_words = OPENAI_NOT_CHAT},
    {.name = "Azure OpenAI", .host = ".openai.azure.com", .is_model_a_deployment = true},
    {.name = "Gemini",
     .host = "generativelanguage.googleapis.com",
     .key_refused_reason = "API_KEY_INVALID",
     .model_refused_words = GEMINI_REFUSED,
     .model_prefix = "models/",
     .later_models = GEMINI_LATER},
    {.name = "Groq",
     .host = "api.groq.com",
     .model_refused_words = GROQ_REFUSED,
     .not_chat_words = DOES_NOT_CHAT,
     .later_models = GROQ_LATER},
    {.name = "OpenRouter",
     .host = "openrouter.ai",
     .key_check_path = "/key",
     .model_refused_words = OPENROUTER_REFUSED,
     .free_model_suffix = ":free"},
    {.name = "DeepSeek", .host = "api.deepseek.com", .model_refused_words = OPENAI_REFUSED},
    {.name = "Mistral", .host = "api.mistral.ai", .model_refused_words = MISTRAL_REFUSED},
    // This machine: whichever server runs here (Ollama, llama.cpp, vLLM), it is asked with
    // OpenAI's prompt and key form.
    {.name = "OpenAI",
     .key_form = KeyForm::openai,
     .model_refused_words = THIS_MACHINE_REFUSED,
     .not_chat_words = DOES_NOT_CHAT,
     .is_players_server = true},
    {.name = "OpenAI"},
};
constexpr std::size_t PROFILE_COUNT = std::size(SERVICE_PROFILES);

bool is_row_host(std::string_view lower_host, std::string_view row_host) {
  if (row_host.starts_with('.'))
    return lower_host.size() > row_host.size() && lower_host.ends_with(row_host);
  return lower_host == row_host;
}

}  // namespace

const ServiceProfile& THIS_MACHINE_PROFILE = SERVICE_PROFILES[PROFILE_COUNT - 2];
const ServiceProfile& OTHER_PROFILE = SERVICE_PROFILES[PROFILE_COUNT - 1];

std::span<const ServiceProfile> service_profiles() {
  return SERVICE_PROFILES;
}

const ServiceProfile& profile_for_host(std::string_view lower_host, bool is_this_machine) {
  if (is_this_machine)
    return THIS_MACHINE_PROFILE;
  // "api.openai.com." is the same host written as an absolute name.
  std::string_view lower = lower_host;
  if (lower.ends_with('.'))
    lower.remove_suffix(1);
  for (const ServiceProfile& row : SERVICE_PROFILES)
    if (!row.host.empty() && is_row_host(lower, row.host))
      return row;
  return OTHER_PROFILE;
}

// Whether the message holds one of the words that `words` picks from some row.
template <typename Words>
bool says_any_row(std::string_view lower_message, Words words) {
  for (const ServiceProfile& row : SERVICE_PROFILES)
    for (std::string_view part : words(row))
      if (lower_message.find(part) != std::string_view::npos)
        return true;
  return false;
}

bool says_model_refused(std::string_view lower_message) {
  return says_any_row(lower_message,
                      [](const ServiceProfile& row) { return row.model_refused_words; });
}

bool says_not_chat(std::string_view lower_message) {
  return says_any_row(lower_message, [](const ServiceProfile& row) { return row.not_chat_words; });
}

bool is_key_refused_reason(std::string_view reason) {
  for (const ServiceProfile& row : SERVICE_PROFILES)
    if (!row.key_refused_reason.empty() && reason == row.key_refused_reason)
      return true;
  return false;
}

std::string_view without_model_prefix(std::string_view name) {
  for (const ServiceProfile& row : SERVICE_PROFILES)
    if (!row.model_prefix.empty() && name.starts_with(row.model_prefix))
      return name.substr(row.model_prefix.size());
  return name;
}
