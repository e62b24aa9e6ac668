// The player's OpenAI API key: found in the settings file or the environment, checked for its
// form and against the service, or asked for until one is accepted, then saved.
#pragma once

#include <string>
#include <string_view>

// Returns a well-formed key that the service accepted during this call, asking the player as
// often as needed. Throws when the settings cannot be read or written or input ends.
std::string get_or_prompt_api_key();

// "sk-", one or more of a-z, "-", then one or more of A-Z a-z 0-9 _ -, and nothing else.
bool is_api_key_well_formed(std::string_view key);

// True when the service's model list answers 200 to this key within 5 seconds; every other
// outcome, failures of the request included, is false.
bool is_api_key_valid(std::string_view key);
