#include "base_url.h"

#include <cstdlib>
#include <stdexcept>

#include "text.h"

const char* const DEFAULT_BASE_URL = "https://api.openai.com/v1";

namespace {

bool is_ipv4_loopback(std::string_view host) {
  // Four dotted decimal parts of at most three digits each, each at most 255, the first 127.
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 3)
      return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9')
        return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127))
      return false;
    ++parts;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_loopback_host(std::string_view host) {
  std::string lower = to_lower_ascii(host);
  return lower == "localhost" || lower == "[::1]" || is_ipv4_loopback(lower);
}

}  // namespace

bool is_allowed_base_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f)
      return false;
  }
  std::string lower = to_lower_ascii(url);
  bool secure = lower.starts_with("https://");
  if (!secure && !lower.starts_with("http://"))
    return false;
  std::string_view rest = url.substr(secure ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Parsers disagree about backslashes and several @ signs; a host they could read two ways
  // is no host to trust.
  if (authority.find('\\') != std::string_view::npos || authority.find('@') != authority.rfind('@'))
    return false;
  std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos)
      return false;
    host = host_port.substr(0, close + 1);
  } else {
    host = host_port.substr(0, host_port.find(':'));
  }
  if (host.empty())
    return false;
  return secure || is_loopback_host(host);
}

std::string api_base_url() {
  const char* configured = std::getenv("OPENAI_BASE_URL");
  std::string url = configured != nullptr && *configured != '\0' ? configured : DEFAULT_BASE_URL;
  if (!is_allowed_base_url(url)) {
    throw std::runtime_error(
        "OPENAI_BASE_URL の値が使えません。https:// で始まる URL を指定してください"
        "（http:// はこのコンピューター上のサーバー（localhost、127.0.0.1、[::1]）に限ります）。");
  }
  while (url.ends_with('/'))
    url.pop_back();
  return url;
}
