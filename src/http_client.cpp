// The HTTPS client over libcurl: one request at a time over a shared connection cache, with
// the reply body bounded, plain-http connections held to this machine, and transport
// failures sorted into kinds that the program can explain.
#include "http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "text.h"

namespace {

// The bound on the reply's header lines, together; libcurl bounds each line but not their sum.
const std::size_t MAX_HEADER_BYTES = 256 * 1024;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// What the callbacks of one transfer share with http_send. A callback never lets an exception
// out into libcurl: it keeps it here and stops the transfer, and http_send throws it after.
struct Transfer {
  CURL* curl = nullptr;
  HttpResponse* response = nullptr;
  bool keep_body = true;
  bool plain_http = false;
  bool too_large = false;
  std::size_t header_bytes = 0;
  std::exception_ptr exception;
};

// The connection cache, TLS sessions and DNS answers outlive each request so that the key
// check and every chat request of a run reuse one connection. The program has one thread, so
// the share needs no locks.
CURLSH* shared_cache() {
  static CURLSH* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH* s = curl_share_init();
    if (s == nullptr)
      throw std::runtime_error("通信ライブラリを初期化できませんでした。");
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }();
  return share;
}

// The callbacks are noexcept: should one ever let an exception out, the program stops at once
// rather than unwinding through libcurl's C frames.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  std::size_t length = size * count;
  if (!transfer->keep_body)
    return length;
  try {
    std::string& body = transfer->response->body;
    if (length > MAX_BODY_BYTES - body.size()) {
      transfer->too_large = true;
      return 0;
    }
    // The body is kept in one allocation: a doubling string would hold the old and the new
    // copy at once, half again the bound. Without a known length the whole bound is reserved;
    // that costs address space only, since pages are backed as the body is written into them.
    if (body.empty()) {
      curl_off_t expected = -1;
      curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      body.reserve(expected >= 0 && static_cast<std::size_t>(expected) <= MAX_BODY_BYTES
                       ? static_cast<std::size_t>(expected)
                       : MAX_BODY_BYTES);
    }
    body.append(data, length);
    return length;
  } catch (...) {
    transfer->exception = std::current_exception();
    return 0;
  }
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  std::map<std::string, std::string>& headers = transfer->response->headers;
  std::string_view line(data, size * count);
  transfer->header_bytes += line.size();
  if (transfer->header_bytes > MAX_HEADER_BYTES) {
    transfer->too_large = true;
    return 0;
  }
  try {
    // A new status line starts a new response (after 100 Continue, say): forget the old one.
    if (line.starts_with("HTTP/")) {
      headers.clear();
      return size * count;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = to_lower_ascii(line.substr(0, colon));
      headers[name] = strip(line.substr(colon + 1));
    }
    return size * count;
  } catch (...) {
    transfer->exception = std::current_exception();
    return 0;
  }
}

// The IP address of a socket address, copied out of it. libcurl hands over a sockaddr whose
// storage is large enough for the family it names.
struct IpAddress {
  int family = AF_UNSPEC;
  in_addr ipv4{};
  in6_addr ipv6{};
};

IpAddress ip_address(const curl_sockaddr& address) {
  IpAddress ip;
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address.addr, sizeof in);
    ip.family = AF_INET;
    ip.ipv4 = in.sin_addr;
  } else if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, sizeof in6);
    ip.family = AF_INET6;
    ip.ipv6 = in6.sin6_addr;
  }
  return ip;
}

// True for 127.0.0.0/8 and ::1, also as an IPv4-mapped IPv6 address.
bool is_loopback_address(const IpAddress& ip) {
  if (ip.family == AF_INET)
    return (ntohl(ip.ipv4.s_addr) >> 24) == 127;
  if (ip.family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&ip.ipv6) ||
           (IN6_IS_ADDR_V4MAPPED(&ip.ipv6) && ip.ipv6.s6_addr[12] == 127);
  return false;
}

std::string address_text(const IpAddress& ip) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ip.family == AF_INET)
    inet_ntop(AF_INET, &ip.ipv4, text, sizeof text);
  else if (ip.family == AF_INET6)
    inet_ntop(AF_INET6, &ip.ipv6, text, sizeof text);
  return *text != '\0' ? text : "?";
}

// A plain-http request carries the key in the clear, so whatever a name resolves to (or
// whichever proxy the environment names), it is connected to this machine only.
curl_socket_t open_socket(void* target, curlsocktype, curl_sockaddr* address) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  IpAddress ip = ip_address(*address);
  if (transfer->plain_http && !is_loopback_address(ip)) {
    try {
      transfer->response->refused_address = address_text(ip);
    } catch (...) {
      transfer->exception = std::current_exception();
    }
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

const char* environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The first of two variables that is set and not empty.
const char* environment_value(const char* name, const char* other_name) {
  const char* value = environment_value(name);
  return value != nullptr ? value : environment_value(other_name);
}

// The scheme and host of a URL, as libcurl reads them; empty when it cannot.
void url_parts(const std::string& url, std::string* scheme, std::string* host) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return;
  for (auto [part, into] : {std::pair{CURLUPART_SCHEME, scheme}, std::pair{CURLUPART_HOST, host}}) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, 0) == CURLUE_OK) {
      std::unique_ptr<char, CurlTextDeleter> owned(text);
      *into = to_lower_ascii(text);
    }
  }
}

// Whether no_proxy names the host: "*", the host itself, or a domain it lies in.
bool is_excluded_from_proxy(std::string_view host, std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    std::size_t end = no_proxy.find_first_of(", ");
    std::string entry = to_lower_ascii(no_proxy.substr(0, end));
    no_proxy = end == std::string_view::npos ? "" : no_proxy.substr(end + 1);
    if (entry == "*")
      return true;
    if (entry.starts_with('.'))
      entry.erase(0, 1);
    if (!entry.empty() &&
        (host == entry || (host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')))
      return true;
  }
  return false;
}

// Whether libcurl goes through a proxy from the environment for this URL. It reads the
// variables itself; this reading serves only to explain a failure.
bool is_proxy_set(std::string_view scheme, std::string_view host) {
  // Like libcurl, upper-case HTTP_PROXY is not read: CGI programs get it from a request header.
  const char* proxy = scheme == "https" ? environment_value("https_proxy", "HTTPS_PROXY")
                                        : environment_value("http_proxy");
  if (proxy == nullptr)
    proxy = environment_value("all_proxy", "ALL_PROXY");
  if (proxy == nullptr)
    return false;
  const char* no_proxy = environment_value("no_proxy", "NO_PROXY");
  return no_proxy == nullptr || !is_excluded_from_proxy(host, no_proxy);
}

HttpFailure failure_kind(CURLcode code, const Transfer& transfer, long proxy_status) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpFailure::resolve;
    case CURLE_COULDNT_CONNECT:
      return transfer.response->proxied && transfer.response->refused_address.empty()
                 ? HttpFailure::proxy
                 : HttpFailure::connect;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return HttpFailure::proxy;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpFailure::certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return HttpFailure::tls;
    case CURLE_RECV_ERROR:
      // A proxy that refuses the tunnel shows up as a receive error with its own status.
      return proxy_status >= 300 ? HttpFailure::proxy : HttpFailure::dropped;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpFailure::dropped;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFailure::too_large;
    case CURLE_WRITE_ERROR:
      return transfer.too_large ? HttpFailure::too_large : HttpFailure::other;
    default:
      return HttpFailure::other;
  }
}

// libcurl's wording (at most CURL_ERROR_SIZE bytes) as one line that is safe to show and never
// holds the request's credential (libcurl does not quote headers today; this keeps it so
// whatever it writes).
std::string safe_detail(std::string text, const std::vector<std::string>& headers) {
  for (const std::string& header : headers) {
    std::size_t colon = header.find(':');
    if (colon == std::string::npos || to_lower_ascii(header.substr(0, colon)) != "authorization")
      continue;
    std::string value = strip(std::string_view(header).substr(colon + 1));
    if (value.starts_with("Bearer "))
      value = strip(std::string_view(value).substr(7));
    if (value.size() < 4)
      continue;
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at))
      text.replace(at, value.size(), "***");
  }
  text = display_text(text);
  for (char& c : text) {
    if (c == '\n' || c == '\t')
      c = ' ';
  }
  // OpenSSL leaves the function field of its codes empty ("SSL routines::wrong version
  // number"); IPv6 addresses keep their "::".
  for (std::size_t at = text.find("routines::"); at != std::string::npos;
       at = text.find("routines::", at))
    text.erase(at + 9, 1);
  text = strip(text);
  while (text.ends_with('.'))
    text.pop_back();
  return text;
}

}  // namespace

HttpResponse http_send(const HttpRequest& request) {
  HttpResponse response;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    response.failure = HttpFailure::other;
    response.error = "通信ライブラリを初期化できませんでした";
    return response;
  }
  CURL* c = curl.get();
  std::string scheme;
  url_parts(request.url, &scheme, &response.host);
  response.proxied = is_proxy_set(scheme, response.host);
  Transfer transfer;
  transfer.curl = c;
  transfer.response = &response;
  transfer.keep_body = request.keep_body;
  transfer.plain_http = scheme != "https";

  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_SHARE, shared_cache());
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "klevarin/" KLEVARIN_VERSION);
  // libcurl does not read these variables itself; OpenSSL-based tools and the official SDKs do.
  if (const char* ca_file = environment_value("SSL_CERT_FILE"))
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
  if (const char* ca_dir = environment_value("SSL_CERT_DIR"))
    curl_easy_setopt(c, CURLOPT_CAPATH, ca_dir);
  if (request.timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  if (request.connect_timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  if (transfer.plain_http) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  // A body whose announced length passes the bound is refused before any of it is read.
  if (request.keep_body)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_BODY_BYTES));

  curl_slist* list = nullptr;
  for (const std::string& header : request.headers)
    list = curl_slist_append(list, header.c_str());
  // A body is sent at once rather than after a 100 Continue round trip.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, CurlListDeleter> header_list(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  curl_slist* pinned = nullptr;
  for (const std::string& entry : request.pinned_addresses)
    pinned = curl_slist_append(pinned, entry.c_str());
  std::unique_ptr<curl_slist, CurlListDeleter> pinned_list(pinned);
  if (pinned != nullptr)
    curl_easy_setopt(c, CURLOPT_RESOLVE, pinned);

  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

  CURLcode result = curl_easy_perform(c);
  if (transfer.exception)
    std::rethrow_exception(transfer.exception);
  if (result != CURLE_OK) {
    long proxy_status = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
    response.failure = failure_kind(result, transfer, proxy_status);
    response.timed_out = response.failure == HttpFailure::timeout;
    response.error =
        safe_detail(*error_text != '\0' ? error_text : curl_easy_strerror(result), request.headers);
    response.body.clear();
    response.headers.clear();
    return response;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.received = true;
  return response;
}
