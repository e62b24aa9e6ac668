// The player's OpenAI API key: found in the settings file or the environment, checked for its
// form and against the service, or asked for until one is accepted, then saved.
#pragma once

#include <string>
#include <string_view>

#include "settings.h"

// Returns a well-formed key that the service accepted during this call, asking the player as
// often as needed, checked at the start-up's base URL and saved in its settings file. Throws
// when the settings cannot be read or written or input ends.
std::string get_or_prompt_api_key(const StartupFacts& facts);

// OpenAI's form: "sk-", one or more of a-z, "-", then one or more of A-Z a-z 0-9 _ -, and
// nothing else.
bool is_api_key_well_formed(std::string_view key);

// The form of other services' keys (Gemini's "AIza…", Groq's "gsk_…" and the like): 8 to 512
// printable ASCII characters, no space or control character among them. The service decides
// the rest.
bool is_other_api_key_well_formed(std::string_view key);

// The form test for a key to be sent to base_url: OpenAI's form where is_openai_key_host,
// else the other services' form.
bool is_api_key_well_formed_for(std::string_view key, std::string_view base_url);

// True when the model list at the start-up's base URL answers 200 to this key within 5 seconds;
// every other outcome, failures of the request included, is false and told on standard error.
bool is_api_key_valid(std::string_view key, const StartupFacts& facts);
