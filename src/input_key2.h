// The player's OpenAI API key: found in the settings file or the environment, checked for its
// form and against the service, or asked for until one is accepted, then saved.
#pragma once

#include <string>
#include <string_view>

#include "http_client.h"
#include "service_profile.h"
#include "startup_facts.h"

// Returns a well-formed key that the service accepted during this call, asking the player as
// often as needed, checked at the start-up's base URL and saved in its settings file. Throws
// when the settings cannot be read or written or input ends.
std::string get_or_prompt_api_key(const StartupFacts& facts);

// The key prompt, naming the service by its row (「GeminiのAPIキーを入力してください：」);
// OpenAI's name where the row has no other.
std::string key_prompt(const ServiceProfile& profile);

// OpenAI's form: "sk-", one or more of a-z, "-", then one or more of A-Z a-z 0-9 _ -, and
// nothing else.
bool is_api_key_well_formed(std::string_view key);

// The form of other services' keys (Gemini's "AIza…", Groq's "gsk_…" and the like): 8 to 512
// printable ASCII characters, no space or control character among them. The service decides
// the rest.
bool is_other_api_key_well_formed(std::string_view key);

// The form test for a key to be sent to a service: the form its profile names.
bool is_api_key_well_formed_for(std::string_view key, const ServiceProfile& profile);

// What the key check found: accepted (200), refused (401 or 403, or a 400 with a reason that a
// service's row names, as Google's API_KEY_INVALID), or not judged (no response, or any other
// status), with the response that tells why, and for a refusal that only the service's words tell
// from a bad request (Google's) those words, safe to show with the key hidden.
enum class KeyVerdict { accepted, refused, unchecked };
struct KeyCheck {
  KeyVerdict verdict;
  HttpResponse response;
  std::string words = {};
};

// Asks the model list at the start-up's base URL, within 5 seconds, whether it takes the key.
// Writes nothing.
KeyCheck check_api_key(std::string_view key, const StartupFacts& facts);

// The verdict on a key from its check: true when the service accepted it. Where the service never
// judged it, says why on standard error (the refusal the dialogue writes would blame the key).
bool is_api_key_valid(const KeyCheck& check, std::string_view key, const StartupFacts& facts);
