// Fuzz target: which base URLs the key may be sent to (base_url_problem in base_url.h).
//
// Input: the URL, any bytes. Properties: an accepted URL is https, or http to this machine
// (localhost, [::1], or 127.a.b.c written as a plain dotted-decimal address), and it has no
// query or fragment, which would put the request paths in the wrong place.
#include "base_url.h"
#include "fuzz_support.h"

namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return result;
}

// A decimal number 0..255 without leading zeros: what every URL parser reads the same way.
bool is_canonical_octet(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
    return false;
  }
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

bool is_canonical_loopback_ipv4(std::string_view host) {
  if (!host.starts_with("127.")) {
    return false;
  }
  std::string_view rest = host.substr(4);
  for (int part = 0; part < 3; ++part) {
    std::size_t dot = rest.find('.');
    if ((part < 2) != (dot != std::string_view::npos)) {
      return false;
    }
    if (!is_canonical_octet(rest.substr(0, dot))) {
      return false;
    }
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return true;
}

// The host of an http URL as RFC 3986 reads it: the authority runs to the first '/', '?' or
// '#', the user information ends at its last '@', and a port follows the host's ':'.
std::string http_host(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host_port.starts_with('[')) {
    return std::string(host_port.substr(0, host_port.find(']') + 1));
  }
  return std::string(host_port.substr(0, host_port.find(':')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  if (base_url_problem(url) != BaseUrlProblem::none) {
    return 0;
  }
  std::string scheme_and_rest = lower(url);
  if (scheme_and_rest.starts_with("http://")) {
    std::string host = lower(http_host(url.substr(7)));
    if (host != "localhost" && host != "[::1]" && !is_canonical_loopback_ipv4(host)) {
      fuzz_fail("an http URL to another host is accepted", escaped(url));
    }
  } else if (!scheme_and_rest.starts_with("https://")) {
    fuzz_fail("a URL that is neither https nor http is accepted", escaped(url));
  }
  if (url.find_first_of("?#") != std::string_view::npos) {
    fuzz_fail("a URL with a query or a fragment is accepted", escaped(url));
  }
  return 0;
}
