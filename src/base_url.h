// Where the OpenAI API is reached: which URLs may serve as the base URL (OPENAI_BASE_URL, as
// the official SDKs read it, or the public service's), read into their parts.
#pragma once

#include <string>
#include <string_view>

#include "service_profile.h"

extern const char* const DEFAULT_BASE_URL;

// Why a URL cannot serve as the base URL (base_url_message in file_errors.h words it).
enum class BaseUrlProblem { none, not_a_url, not_local, query_or_fragment };

// Why the URL cannot serve as the base URL, or none when it can. It can when it is https, or
// http to this machine (localhost, [::1], or 127.a.b.c written as plain decimal numbers), since
// anything else would send the key in the clear; and when it has neither query nor fragment,
// which would end up in the middle of every request path.
BaseUrlProblem base_url_problem(std::string_view url);

// The base URL in use, read once: what requests start with, its parts and the service's row.
// The row comes first, so that a string never initialises one by mistake.
struct BaseUrl {
  const ServiceProfile* profile = &OTHER_PROFILE;
  std::string url;   // without trailing slashes
  std::string host;  // as written (an IPv6 address in brackets), no user name or password
  std::string port;  // as written; empty when the URL names none
  bool is_this_machine = false;  // localhost, [::1] or 127.a.b.c as base_url_problem reads them
};

// The parts of a URL and the row of its service. A URL without a host that every parser reads
// alike has an empty host and OTHER_PROFILE.
BaseUrl read_base_url(std::string_view url);
