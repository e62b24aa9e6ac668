// The services that Klevarin knows by their base URL's host: one row each in SERVICE_PROFILES,
// with every way in which a service differs from the others. A new service is one row.
#pragma once

#include <span>
#include <string_view>

// Which form a key must have before it is sent: OpenAI's (is_api_key_well_formed), or the
// other services' (is_other_api_key_well_formed).
enum class KeyForm { openai, other };

// What a service is told and how it differs, as plain facts (the words made of them are the
// messages' own); each default is what most services do.
struct ServiceProfile {
  // How the key prompt names the service. OpenAI's own prompt where the service is none that
  // Klevarin knows by name (a server on this machine may be any of several).
  std::string_view name;
  // The host the service is recognised by, in lower case; one that starts with "." matches any
  // name under it (NAME.openai.azure.com). Empty for the rows picked otherwise.
  std::string_view host = "";
  KeyForm key_form = KeyForm::other;
  // Whether messages call the service by `name`; else 「接続先のサービス（host[:port]）」.
  bool is_named_in_messages = false;
  // What the key check asks under the base URL: the model list, or where the list answers any
  // key (OpenRouter), the key's own facts.
  std::string_view key_check_path = "/models";
  // Whether a model is named by a deployment of the player's own (Azure OpenAI): the list then
  // gives base models that are no names to send, so the player is asked for a deployment name.
  bool is_model_a_deployment = false;
  // A model that plays here at low cost, for the line to copy when none could be offered.
  std::string_view example_model = "";
  // The reason (error.details[].reason) of a 400 that refuses the key rather than the request:
  // Google's API_KEY_INVALID.
  std::string_view key_refused_reason = "";
  // Parts of the service's error messages, in lower case, that refuse the model itself (where
  // the message speaks of a model), and that say that the model cannot chat.
  std::span<const std::string_view> model_refused_words = {};
  std::span<const std::string_view> not_chat_words = {};
  // The prefix of the service's model ids that a player may leave out (Gemini's "models/").
  std::string_view model_prefix = "";
  // The ending of model names whose use the account's privacy setting decides (OpenRouter's
  // free models).
  std::string_view free_model_suffix = "";
  // Whether the service is the player's own server, whose models are the ones downloaded to it.
  bool is_players_server = false;
  // Names of models (after any "vendor/" or "models/") that here think before each answer or
  // run tools though their names do not say so: offered after those that answer at once.
  std::span<const std::string_view> later_models = {};
};

// The row of a service that this machine serves (Ollama, llama.cpp, vLLM and the like).
extern const ServiceProfile& THIS_MACHINE_PROFILE;
// The row of any other host.
extern const ServiceProfile& OTHER_PROFILE;

// Every service with a row, the two above last.
std::span<const ServiceProfile> service_profiles();

// The row for a host in lower case, as a URL gives it ("." at its end or not); `is_this_machine`
// for a loopback host. Hosts of no row get OTHER_PROFILE.
const ServiceProfile& profile_for_host(std::string_view lower_host, bool is_this_machine);

// Whether a 400 with this reason refuses the key: any service's such reason, since a proxy
// passes another's answers on.
bool is_key_refused_reason(std::string_view reason);

// Whether an error message, in lower case, has words that some service refuses a model with, or
// says that it cannot chat with: any service's, since a proxy passes another's answers on.
bool says_model_refused(std::string_view lower_message);
bool says_not_chat(std::string_view lower_message);

// A model name without a prefix that a service puts before its ids (Gemini's "models/"), so that
// either spelling finds the other; any service's, since a proxy passes another's ids on.
std::string_view without_model_prefix(std::string_view name);
