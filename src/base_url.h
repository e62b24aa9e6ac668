// Where the OpenAI API is reached: OPENAI_BASE_URL, as the official SDKs read it, or the
// public service.
#pragma once

#include <string>
#include <string_view>

extern const char* const DEFAULT_BASE_URL;

// True for https URLs, and for http URLs whose host is this machine (localhost, 127.0.0.0/8,
// [::1]): anything else would send the key in the clear.
bool is_allowed_base_url(std::string_view url);

// The base URL without trailing slashes. Throws std::runtime_error when OPENAI_BASE_URL is
// set to a URL that is not allowed.
std::string api_base_url();
