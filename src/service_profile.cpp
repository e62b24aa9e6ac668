// The services' rows: how each is recognised and where it differs from the others.
#include "service_profile.h"

#include <algorithm>

#include "text.h"

namespace {

// gemini-2.5-flash thinks before it answers unless told not to; gemini-flash-latest follows the
// newest Flash, previews among them.
const std::string_view GEMINI_LATER[] = {"gemini-2.5-flash", "gemini-flash-latest"};
// Groq's compound systems search the web and run code on their way to an answer.
const std::string_view GROQ_LATER[] = {"compound", "compound-mini"};

// Rows with a host come first; the last two are picked by what the host is not.
constexpr ServiceProfile SERVICE_PROFILES[] = {
    {.name = "OpenAI",
     .host = "api.openai.com",
     .key_form = KeyForm::openai,
     .is_named_in_messages = true,
     .example_model = "gpt-4.1-mini"},
    {.name = "Azure OpenAI", .host = ".openai.azure.com", .is_model_a_deployment = true},
    {.name = "Gemini",
     .host = "generativelanguage.googleapis.com",
     .key_refused_reason = "API_KEY_INVALID",
     .model_prefix = "models/",
     .later_models = GEMINI_LATER},
    {.name = "Groq", .host = "api.groq.com", .later_models = GROQ_LATER},
    {.name = "OpenRouter",
     .host = "openrouter.ai",
     .key_check_path = "/key",
     .free_model_suffix = ":free"},
    {.name = "DeepSeek", .host = "api.deepseek.com"},
    {.name = "Mistral", .host = "api.mistral.ai"},
    // This machine: whichever server runs here (Ollama, llama.cpp, vLLM), it is asked with
    // OpenAI's prompt and key form.
    {.name = "OpenAI", .key_form = KeyForm::openai, .is_players_server = true},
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

const ServiceProfile& profile_for_host(std::string_view host, bool is_this_machine) {
  if (is_this_machine)
    return THIS_MACHINE_PROFILE;
  // "api.openai.com." is the same host written as an absolute name.
  std::string lower = to_lower_ascii(host);
  if (lower.ends_with('.'))
    lower.pop_back();
  for (const ServiceProfile& row : SERVICE_PROFILES)
    if (!row.host.empty() && is_row_host(lower, row.host))
      return row;
  return OTHER_PROFILE;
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
