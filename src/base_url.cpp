// The base URL of the OpenAI API: which URLs may carry the key, and the URL's parts and its
// service's row.
#include "base_url.h"

#include <algorithm>

#include "text.h"

const char* const DEFAULT_BASE_URL = "https://api.openai.com/v1";

namespace {

// A decimal number from 0 to 255 written without leading zeros.
bool is_canonical_octet(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
    return false;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// 127.a.b.c in the one spelling that every resolver reads as an address. Other spellings
// (leading zeros, fewer parts, hex) are names to some resolvers and would be looked up.
bool is_ipv4_loopback(std::string_view host) {
  if (!host.starts_with("127."))
    return false;
  int parts = 0;
  for (;;) {
    std::size_t dot = host.find('.');
    if (!is_canonical_octet(host.substr(0, dot)))
      return false;
    ++parts;
    if (dot == std::string_view::npos)
      break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

struct HostAndPort {
  std::string_view host;
  std::string_view port;
};

bool is_loopback_host(std::string_view host) {
  std::string lower = to_lower_ascii(host);
  return lower == "localhost" || lower == "[::1]" || is_ipv4_loopback(lower);
}

// The host (an IPv6 address with its brackets) and the port of an http or https URL, without
// the user name and password; an empty host when there is none that every parser reads alike.
HostAndPort host_and_port(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return {};
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Parsers disagree about backslashes and several @ signs; a host they could read two ways
  // is no host to trust.
  if (authority.find('\\') != std::string_view::npos || authority.find('@') != authority.rfind('@'))
    return {};
  std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::size_t host_end = 0;
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos)
      return {};
    host_end = close + 1;
  } else {
    host_end = std::min(host_port.find(':'), host_port.size());
  }
  std::string_view port = host_port.substr(host_end);
  if (port.starts_with(':'))
    port.remove_prefix(1);
  return {host_port.substr(0, host_end), port};
}

}  // namespace

BaseUrlProblem base_url_problem(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f)
      return BaseUrlProblem::not_a_url;
  }
  std::string lower = to_lower_ascii(url);
  bool secure = lower.starts_with("https://");
  if (!secure && !lower.starts_with("http://"))
    return BaseUrlProblem::not_a_url;
  std::string_view host = host_and_port(url).host;
  if (host.empty())
    return BaseUrlProblem::not_a_url;
  if (!secure && !is_loopback_host(host))
    return BaseUrlProblem::not_local;
  if (url.find_first_of("?#") != std::string_view::npos)
    return BaseUrlProblem::query_or_fragment;
  return BaseUrlProblem::none;
}

BaseUrl read_base_url(std::string_view url) {
  const HostAndPort where = host_and_port(url);
  const bool is_this_machine = is_loopback_host(where.host);
  return {&profile_for_host(to_lower_ascii(where.host), is_this_machine), std::string(url),
          std::string(where.host), std::string(where.port), is_this_machine};
}
