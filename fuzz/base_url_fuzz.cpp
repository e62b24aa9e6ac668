// Fuzz target: which base URLs the key may be sent to (base_url_problem in base_url.h).
//
// Input: the URL, any bytes; its bytes also choose and fill URLs built from it. Properties: an
// accepted URL is https, or http to this machine (localhost, [::1], or 127.a.b.c written as a
// plain dotted-decimal address), and it has no query or fragment, which would put the request
// paths in the wrong place. A URL built as https to a host name, or as http to this machine,
// with or without a port, a user name and password, and a path of any printable characters but
// '?' and '#', is accepted, and is this machine's exactly when its host is; with a query or a
// fragment after it, it is refused for them, and as http to a host that is not this machine,
// for sending the key in the clear.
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

bool is_loopback(std::string_view host) {
  std::string name = lower(host);
  return name == "localhost" || name == "[::1]" || is_canonical_loopback_ipv4(name);
}

// An accepted URL is https, or http to this machine, without query or fragment.
void check_accepted_is_safe(std::string_view url) {
  if (base_url_problem(url) != BaseUrlProblem::none)
    return;
  std::string scheme_and_rest = lower(url);
  if (scheme_and_rest.starts_with("http://")) {
    if (!is_loopback(http_host(url.substr(7)))) {
      fuzz_fail("an http URL to another host is accepted", escaped(url));
    }
  } else if (!scheme_and_rest.starts_with("https://")) {
    fuzz_fail("a URL that is neither https nor http is accepted", escaped(url));
  }
  if (url.find_first_of("?#") != std::string_view::npos) {
    fuzz_fail("a URL with a query or a fragment is accepted", escaped(url));
  }
}

// The input's bytes that `keep` takes, at most `max` of them.
std::string kept(std::string_view input, bool (*keep)(unsigned char), std::size_t max) {
  std::string result;
  for (unsigned char c : input) {
    if (result.size() < max && keep(c))
      result += static_cast<char>(c);
  }
  return result;
}

bool is_host_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool is_path_byte(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '?' && c != '#';
}

bool is_user_info_byte(unsigned char c) {
  return is_path_byte(c) && c != '/' && c != '@' && c != '\\';
}

bool is_digit_byte(unsigned char c) {
  return c >= '0' && c <= '9';
}

// This machine as a URL names it, as the choice and the input's bytes fall.
std::string loopback_host(std::string_view input, unsigned choice) {
  switch (choice % 3) {
    case 0:
      return (choice & 4) != 0 ? "LocalHost" : "localhost";
    case 1:
      return "[::1]";
    default:
      std::string host = "127";
      for (std::size_t i = 0; i < 3; ++i)
        host += "." + std::to_string(i < input.size() ? static_cast<unsigned char>(input[i]) : i);
      return host;
  }
}

// A URL that may carry the key: `https` to a host name from the input's bytes, else http to
// this machine; with a port, user information and a path as the choice byte says.
std::string good_url(std::string_view input, unsigned char choice, bool https) {
  std::string url = https ? ((choice & 1) != 0 ? "HTTPS://" : "https://")
                          : ((choice & 1) != 0 ? "HTTP://" : "http://");
  if ((choice & 2) != 0)
    url += kept(input, is_user_info_byte, 16) + "@";
  if (https) {
    std::string name = kept(input, is_host_name_byte, 64);
    url += name.empty() ? "example.org" : name;
  } else {
    url += loopback_host(input, choice >> 2);
  }
  if ((choice & 0x40) != 0)
    url += ":" + kept(input, is_digit_byte, 5);
  if ((choice & 0x80) != 0)
    url += "/" + kept(input, is_path_byte, 64);
  return url;
}

void check_built(const std::string& url, BaseUrlProblem expected, std::string_view what) {
  if (base_url_problem(url) != expected)
    fuzz_fail(std::string(what) + " is read otherwise", escaped(url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  check_accepted_is_safe(url);
  // Every byte counts, so that URLs alike in their first bytes build different URLs.
  unsigned char choice = 0;
  for (unsigned char c : url)
    choice = static_cast<unsigned char>(choice * 31 + c);
  for (bool https : {true, false}) {
    const std::string good = good_url(url, choice, https);
    check_built(good, BaseUrlProblem::none, "a URL that may carry the key");
    if (read_base_url(good).is_this_machine !=
        is_loopback(http_host(good.substr(good.find("://") + 3))))
      fuzz_fail("a URL is this machine's or not otherwise than its host", escaped(good));
    check_built(good + ((choice & 8) != 0 ? "?" : "#") + kept(url, is_path_byte, 32),
                BaseUrlProblem::query_or_fragment, "a URL with a query or a fragment");
  }
  std::string remote = good_url(url, choice, true);
  remote.replace(0, remote.find("://"), "http");
  if (!is_loopback(http_host(std::string_view(remote).substr(7))))
    check_built(remote, BaseUrlProblem::not_local, "an http URL to another host");
  return 0;
}
