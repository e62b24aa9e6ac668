// Where the OpenAI API is reached: OPENAI_BASE_URL, as the official SDKs read it, or the
// public service.
#pragma once

#include <string>
#include <string_view>

extern const char* const DEFAULT_BASE_URL;

// Why a URL cannot serve as the base URL (base_url_message in file_errors.h words it).
enum class BaseUrlProblem { none, not_a_url, not_local, query_or_fragment };

// Why the URL cannot serve as the base URL, or none when it can. It can when it is https, or
// http to this machine (localhost, [::1], or 127.a.b.c written as plain decimal numbers), since
// anything else would send the key in the clear; and when it has neither query nor fragment,
// which would end up in the middle of every request path.
BaseUrlProblem base_url_problem(std::string_view url);

// The base URL in use: OPENAI_BASE_URL, or the public service's when it is unset or empty,
// without trailing slashes. The one reading of OPENAI_BASE_URL: the start-up calls it once and
// passes the result on. Throws std::runtime_error when the variable is set to a URL that is not
// allowed, saying why and where the value may come from.
std::string api_base_url();

// True when the base URL's host is OpenAI's own API host (api.openai.com) or this machine's
// loopback (as base_url_problem reads it over http), where the key must have OpenAI's own
// form; other services' keys have forms of their own.
bool is_openai_key_host(std::string_view base_url);

// Whether the base URL is OpenAI's own API host.
bool is_openai_service(std::string_view base_url);

// Whether the base URL is OpenRouter's (openrouter.ai), whose model list answers without a key.
bool is_openrouter_service(std::string_view base_url);

// Whether the base URL names this machine (localhost, [::1], 127.a.b.c): a server that the
// player runs, such as Ollama, llama.cpp or vLLM.
bool is_service_on_this_machine(std::string_view base_url);

// How messages name the service at this base URL: 「OpenAI」 on OpenAI's own API host, else
// 「接続先のサービス（host[:port]）」 (never a user name or password the URL holds, and the key
// in use shown as "***" where the host holds it).
std::string service_name(std::string_view base_url, std::string_view api_key);
