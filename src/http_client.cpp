// The HTTPS client over libcurl: one request at a time over a shared connection cache, with
// the reply body bounded, plain-http connections held to this machine, and transport
// failures sorted into kinds that the program can explain.
#include "http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "text.h"
#include "tls_library.h"
#include "waiting_line.h"

namespace {

// libcurl reports a header line past its own bound (100 KiB) as CURLE_OUT_OF_MEMORY, as it does
// a failed allocation; its allocations go through these, so that the two can be told apart.
bool is_libcurl_allocation_failed = false;

void* counted_malloc(std::size_t size) {
  void* block = std::malloc(size);
  is_libcurl_allocation_failed = is_libcurl_allocation_failed || block == nullptr;
  return block;
}

void* counted_realloc(void* block, std::size_t size) {
  void* moved = std::realloc(block, size);
  is_libcurl_allocation_failed = is_libcurl_allocation_failed || (moved == nullptr && size > 0);
  return moved;
}

void* counted_calloc(std::size_t count, std::size_t size) {
  void* block = std::calloc(count, size);
  is_libcurl_allocation_failed = is_libcurl_allocation_failed || block == nullptr;
  return block;
}

char* counted_strdup(const char* text) {
  char* copy = strdup(text);
  is_libcurl_allocation_failed = is_libcurl_allocation_failed || copy == nullptr;
  return copy;
}

void counted_free(void* block) {
  std::free(block);
}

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
  bool is_status_only = false;
  bool is_headers_ended = false;    // the empty line after a final (not 1xx) response's headers
  bool is_body_dropped = false;     // a status-only success's short body
  bool stopped_at_headers = false;  // a status-only success's long body, left unread
  bool is_stream_ended = false;     // the streamed reply was whole: the rest is not waited for
  bool is_stalled = false;          // the streamed reply brought no progress for too long
  bool plain_http = false;
  bool too_large = false;
  long url_port = 0;      // the port the URL names, or its scheme's
  long connect_port = 0;  // the port of the last connection libcurl opened
  WaitingLine* waiting = nullptr;
  std::size_t header_bytes = 0;
  const std::function<StreamRead(std::string_view)>* on_stream = nullptr;
  std::size_t streamed_bytes = 0;
  long stream_stall_ms = 0;
  std::chrono::steady_clock::time_point last_progress;  // of the streamed reply
  const std::function<std::size_t(std::size_t, char*, std::size_t)>* body_part = nullptr;
  std::size_t body_sent = 0;  // of a body made while it is sent
  std::exception_ptr exception;
};

// The connection cache, TLS sessions and DNS answers outlive each request so that the key
// check and every chat request of a run reuse one connection. The program has one thread, so
// the share needs no locks.
CURLSH* shared_cache() {
  static CURLSH* share = [] {
    CURLSH* s = curl_share_init();
    // It fails only for want of memory.
    if (s == nullptr)
      throw std::bad_alloc();
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }();
  return share;
}

// Whether the reply's body goes to the request's on_stream: a success sent as server-sent
// events. Worked out when its headers are in.
bool is_stream(const Transfer& transfer, long status) {
  return transfer.on_stream != nullptr && *transfer.on_stream && status >= 200 && status < 300 &&
         is_event_stream(transfer.response->headers);
}

// Hands the streamed bytes to the request's reader; false when the reply is whole and the
// transfer is to end here.
bool pass_streamed(Transfer& transfer, std::string_view bytes) {
  const StreamRead read = (*transfer.on_stream)(bytes);
  if (read != StreamRead::nothing)
    transfer.last_progress = std::chrono::steady_clock::now();
  transfer.is_stream_ended = read == StreamRead::end;
  return !transfer.is_stream_ended;
}

// The callbacks are noexcept: should one ever let an exception out, the program stops at once
// rather than unwinding through libcurl's C frames.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  std::size_t length = size * count;
  if (transfer->is_body_dropped)
    return length;
  try {
    if (transfer->response->is_streamed) {
      if (length > MAX_BODY_BYTES - transfer->streamed_bytes) {
        transfer->too_large = true;
        return 0;
      }
      transfer->streamed_bytes += length;
      return pass_streamed(*transfer, std::string_view(data, length)) ? length : 0;
    }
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

// The next bytes of a body made while it is sent (HttpRequest::body_part).
std::size_t send_body_part(char* into, std::size_t size, std::size_t count, void* target) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  try {
    std::size_t written = (*transfer->body_part)(transfer->body_sent, into, size * count);
    transfer->body_sent += written;
    return written;
  } catch (...) {
    transfer->exception = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl sends the body again from its start when a kept connection turns out to have closed.
int rewind_body(void* target, curl_off_t offset, int origin) noexcept {
  if (offset != 0 || origin != SEEK_SET)
    return CURL_SEEKFUNC_CANTSEEK;
  static_cast<Transfer*>(target)->body_sent = 0;
  return CURL_SEEKFUNC_OK;
}

// The end of a status-only success's headers: the status decides, and a long body is not waited
// for (returning 0 ends the transfer there).
std::size_t status_only_headers_end(Transfer& transfer, std::size_t length) {
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && static_cast<std::size_t>(announced) <= STATUS_ONLY_BODY_BYTES) {
    transfer.is_body_dropped = true;
    return length;
  }
  transfer.stopped_at_headers = true;
  return 0;
}

// The empty line that ends a response's headers: a final response's (not 1xx) are all in. A
// proxy's answer to CONNECT never comes here (CURLOPT_SUPPRESS_CONNECT_HEADERS), and libcurl
// gives the status of the service's own response.
std::size_t headers_end(Transfer& transfer, std::size_t length) {
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200)
    return length;
  transfer.is_headers_ended = true;
  transfer.response->is_streamed = is_stream(transfer, status);
  transfer.last_progress = std::chrono::steady_clock::now();
  if (transfer.is_status_only && status < 300)
    return status_only_headers_end(transfer, length);
  return length;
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
    if (read_header_line(headers, line) == HeaderLine::end)
      return headers_end(*transfer, size * count);
    return size * count;
  } catch (...) {
    transfer->exception = std::current_exception();
    return 0;
  }
}

// libcurl reports progress many times a second while data flows, and about once a second while
// it waits for the reply: often enough to keep the waiting line alive, and to end a stalled
// stream, without a timer. Returning non-zero ends the transfer.
int show_progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  if (transfer->waiting != nullptr)
    update_waiting_line(*transfer->waiting);
  if (transfer->response->is_streamed && transfer->stream_stall_ms > 0 &&
      std::chrono::steady_clock::now() - transfer->last_progress >
          std::chrono::milliseconds(transfer->stream_stall_ms))
    transfer->is_stalled = true;
  return transfer->is_stalled ? 1 : 0;
}

// The IP address of a socket address, copied out of it. libcurl hands over a sockaddr whose
// storage is large enough for the family it names.
struct IpAddress {
  int family = AF_UNSPEC;
  in_addr ipv4{};
  in6_addr ipv6{};
  long port = 0;
};

IpAddress ip_address(const curl_sockaddr& address) {
  IpAddress ip;
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address.addr, sizeof in);
    ip.family = AF_INET;
    ip.ipv4 = in.sin_addr;
    ip.port = ntohs(in.sin_port);
  } else if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, sizeof in6);
    ip.family = AF_INET6;
    ip.ipv6 = in6.sin6_addr;
    ip.port = ntohs(in6.sin6_port);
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
// whichever proxy the environment names), it is connected to this machine only. The port is
// noted: a failed connection to another port than the URL's was one to a proxy.
curl_socket_t open_socket(void* target, curlsocktype, curl_sockaddr* address) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  IpAddress ip = ip_address(*address);
  transfer->connect_port = ip.port;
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

// libcurl's URL calls fail for want of memory too: that is no URL of another kind.
CURLUcode memory_checked(CURLUcode code) {
  if (code == CURLUE_OUT_OF_MEMORY)
    throw std::bad_alloc();
  return code;
}

// The scheme, host and port of a URL, as libcurl reads them (the port is the scheme's own when
// the URL names none); left as they are when it cannot read them.
void url_parts(const std::string& url, std::string* scheme, std::string* host, long* port) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle)
    throw std::bad_alloc();
  if (memory_checked(curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0)) != CURLUE_OK)
    return;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    if (memory_checked(curl_url_get(handle.get(), which, &text, flags)) != CURLUE_OK)
      return std::string();
    std::unique_ptr<char, CurlTextDeleter> owned(text);
    return std::string(text);
  };
  *scheme = to_lower_ascii(part(CURLUPART_SCHEME, 0));
  // The host as written: a key pasted into it must stay as it is to be found and hidden.
  *host = part(CURLUPART_HOST, 0);
  *port = std::strtol(part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str(), nullptr, 10);
}

// OpenSSL's certificate verification results (X509_V_ERR_*) whose fix is not the usual one (the
// CA of a proxy named in SSL_CERT_FILE).
// libcurl reports them through CURLINFO_SSL_VERIFYRESULT; their values are fixed by OpenSSL.
struct VerifyResult {
  long code;
  HttpFailure failure;
};
const VerifyResult VERIFY_RESULTS[] = {
    {0, HttpFailure::certificate_host},  // X509_V_OK: the chain passed, the host name did not
    // libcurl's own mark for a result not read yet: its host name check failed first.
    {1, HttpFailure::certificate_host},
    {9, HttpFailure::certificate_expired},   // CERT_NOT_YET_VALID
    {10, HttpFailure::certificate_expired},  // CERT_HAS_EXPIRED
    {62, HttpFailure::certificate_host},     // HOSTNAME_MISMATCH
    {64, HttpFailure::certificate_host},     // IP_ADDRESS_MISMATCH
};

HttpFailure certificate_failure(CURLcode code, long verify_result) {
  if (code == CURLE_SSL_CACERT_BADFILE)
    return HttpFailure::certificate_unreadable;
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    for (const VerifyResult& known : VERIFY_RESULTS) {
      if (known.code == verify_result)
        return known.failure;
    }
  }
  return HttpFailure::certificate;
}

// What libcurl knows of a failed transfer, for sorting it into a kind.
struct FailureFacts {
  CURLcode code = CURLE_OK;
  long verify_result = 0;  // CURLINFO_SSL_VERIFYRESULT
  long proxy_status = 0;   // CURLINFO_HTTP_CONNECTCODE: the proxy's answer to CONNECT
};

HttpFailure failure_kind(const FailureFacts& facts, const Transfer& transfer) {
  if (facts.proxy_status == 407)
    return HttpFailure::proxy_auth;
  switch (facts.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpFailure::resolve;
    case CURLE_COULDNT_CONNECT:
      // A connection to another port than the URL's went to a proxy.
      return transfer.connect_port != 0 && transfer.connect_port != transfer.url_port &&
                     transfer.response->refused_address.empty()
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
      return certificate_failure(facts.code, facts.verify_result);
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
      return facts.proxy_status >= 300 ? HttpFailure::proxy : HttpFailure::dropped;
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
#if LIBCURL_VERSION_NUM >= 0x080600
    // Newer libcurl names a header line past its bound so; older ones say out of memory.
    case CURLE_TOO_LARGE:
      return HttpFailure::unreadable;
#endif
    case CURLE_WRITE_ERROR:
      return transfer.too_large ? HttpFailure::too_large : HttpFailure::other;
    default:
      return HttpFailure::other;
  }
}

// The text with the user name and password of any URL in it ("http://user:pass@host") and of
// the request's credential replaced by "***".
std::string hide_credentials(std::string text, const std::vector<std::string>& headers) {
  for (const std::string& header : headers) {
    std::size_t colon = header.find(':');
    if (colon == std::string::npos || to_lower_ascii(header.substr(0, colon)) != "authorization")
      continue;
    std::string value = strip(std::string_view(header).substr(colon + 1));
    if (value.starts_with("Bearer "))
      value = strip(std::string_view(value).substr(7));
    if (value.size() >= 4)
      text = hide_key(text, value);
  }
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t start = text.find_last_of(" '\"/(<", at);
    start = start == std::string::npos ? 0 : start + 1;
    if (at > start && text.find(':', start) < at) {
      text.replace(start, at - start, "***");
      at = start + 3;
    }
  }
  return text;
}

// libcurl's wording (at most CURL_ERROR_SIZE bytes) as one line that is safe to show and never
// holds a credential (libcurl does not quote headers or proxy passwords today; this keeps it so
// whatever it writes).
std::string safe_detail(const std::string& text, const std::vector<std::string>& headers) {
  std::string detail = display_text(hide_credentials(text, headers));
  for (char& c : detail) {
    if (c == '\n' || c == '\t')
      c = ' ';
  }
  // OpenSSL leaves the function field of its codes empty ("SSL routines::wrong version
  // number"); IPv6 addresses keep their "::".
  for (std::size_t at = detail.find("routines::"); at != std::string::npos;
       at = detail.find("routines::", at))
    detail.erase(at + 9, 1);
  detail = strip(detail);
  while (detail.ends_with('.'))
    detail.pop_back();
  return detail;
}

// The lists a transfer's options point into, kept until it ends.
struct TransferLists {
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  std::unique_ptr<curl_slist, CurlListDeleter> pinned;
};

std::unique_ptr<curl_slist, CurlListDeleter> curl_list(const std::vector<std::string>& items) {
  std::unique_ptr<curl_slist, CurlListDeleter> list;
  for (const std::string& item : items) {
    curl_slist* longer = curl_slist_append(list.get(), item.c_str());
    if (longer == nullptr)
      throw std::bad_alloc();
    list.release();
    list.reset(longer);
  }
  return list;
}

// A text option: libcurl keeps a copy, and one that fails for want of memory leaves the option
// unset (no URL, libcurl's default certificates).
void set_text_option(CURL* c, CURLoption option, const char* text) {
  if (curl_easy_setopt(c, option, text) == CURLE_OUT_OF_MEMORY)
    throw std::bad_alloc();
}

// Where the request goes and how it is verified and bounded.
void set_connection_options(CURL* c, const HttpRequest& request, Transfer& transfer,
                            TransferLists& lists) {
  curl_easy_setopt(c, CURLOPT_SHARE, shared_cache());
  set_text_option(c, CURLOPT_URL, request.url.c_str());
  set_text_option(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's answer to CONNECT is no header of the service's reply.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl does not read these variables itself; OpenSSL-based tools and the official SDKs do.
  if (const char* ca_file = environment_value("SSL_CERT_FILE")) {
    // Read here, so that an interrupted read is tried again; only a TLS connection uses it. It
    // takes the built-in file's place.
    std::optional<std::string> pem;
    if (!transfer.plain_http)
      pem = read_trusted_authorities(ca_file);
    if (pem) {
      curl_blob blob = {pem->data(), pem->size(), CURL_BLOB_COPY};
      if (curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OUT_OF_MEMORY)
        throw std::bad_alloc();
    } else {
      set_text_option(c, CURLOPT_CAINFO, ca_file);
    }
  }
  if (const char* ca_dir = environment_value("SSL_CERT_DIR"))
    set_text_option(c, CURLOPT_CAPATH, ca_dir);
  if (request.timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  if (request.connect_timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
  lists.pinned = curl_list(request.pinned_addresses);
  if (lists.pinned)
    curl_easy_setopt(c, CURLOPT_RESOLVE, lists.pinned.get());
}

// What is sent, and where what comes back goes.
void set_exchange_options(CURL* c, const HttpRequest& request, Transfer& transfer,
                          TransferLists& lists) {
  set_text_option(c, CURLOPT_USERAGENT, "klevarin/" KLEVARIN_VERSION);
  std::vector<std::string> headers = request.headers;
  // A body is sent at once rather than after a 100 Continue round trip.
  headers.push_back("Expect:");
  lists.headers = curl_list(headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, lists.headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const bool is_made = static_cast<bool>(request.body_part);
    if (is_made) {
      curl_easy_setopt(c, CURLOPT_READFUNCTION, send_body_part);
      curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, rewind_body);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, &transfer);
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(is_made ? request.body_size : request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // A body whose announced length passes the bound is refused before any of it is read; a
  // status-only success's is never read whole.
  if (!request.is_status_only)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_BODY_BYTES));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  if (transfer.waiting != nullptr || transfer.stream_stall_ms > 0) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, show_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
}

// The outcome of a finished transfer in the response: its status, or why it failed.
void classify_result(CURL* c, CURLcode code, const char* error_text, const Transfer& transfer,
                     const HttpRequest& request, HttpResponse& response) {
  const bool is_stopped_by_us =
      code == CURLE_WRITE_ERROR && (transfer.stopped_at_headers || transfer.is_stream_ended);
  // A connection that closed before the headers ended brought no response, whatever libcurl says.
  if ((code == CURLE_OK && transfer.is_headers_ended) || is_stopped_by_us) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.received = true;
    return;
  }
  if (code == CURLE_OK || transfer.is_stalled) {
    response.failure = code == CURLE_OK ? HttpFailure::dropped : HttpFailure::timeout;
    response.body.clear();
    response.headers.clear();
    return;
  }
  // libcurl's own allocation failed: the program is out of memory, whatever the service.
  if (code == CURLE_OUT_OF_MEMORY && is_libcurl_allocation_failed)
    throw std::bad_alloc();
  if (code == CURLE_OUT_OF_MEMORY) {
    response.failure = HttpFailure::unreadable;
    response.body.clear();
    response.headers.clear();
    return;
  }
  FailureFacts facts;
  facts.code = code;
  curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &facts.verify_result);
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &facts.proxy_status);
  response.failure = failure_kind(facts, transfer);
  response.error =
      safe_detail(*error_text != '\0' ? error_text : curl_easy_strerror(code), request.headers);
  response.body.clear();
  response.headers.clear();
}

}  // namespace

HeaderLine read_header_line(std::map<std::string, std::string>& headers, std::string_view line) {
  // A new status line starts a new response (after 100 Continue, say): forget the old one.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return HeaderLine::status;
  }
  if (strip(line).empty())
    return HeaderLine::end;
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    headers[to_lower_ascii(line.substr(0, colon))] = strip(line.substr(colon + 1));
  return HeaderLine::field;
}

bool is_event_stream(const std::map<std::string, std::string>& headers) {
  auto type = headers.find("content-type");
  return type != headers.end() && to_lower_ascii(type->second).starts_with("text/event-stream");
}

bool set_up_http(void (*on_failure_at_start)()) {
  watch_tls_allocations(on_failure_at_start);
  CURLcode code = curl_global_init_mem(CURL_GLOBAL_DEFAULT, counted_malloc, counted_free,
                                       counted_realloc, counted_strdup, counted_calloc);
  end_tls_start();
  // Any allocation that failed here is want of memory, even when the start went on without it:
  // the TLS library then fails the first request, or crashes in it.
  if (code == CURLE_OUT_OF_MEMORY || is_libcurl_allocation_failed || is_tls_allocation_failed())
    throw std::bad_alloc();
  return code == CURLE_OK;
}

HttpResponse http_send(const HttpRequest& request) {
  HttpResponse response;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  // Once libcurl is set up, a handle fails to be made only for want of memory: that is no
  // failure of the transfer (which the key check would take for a refused key), nor of the
  // service (which the model list would take for no list).
  if (!curl)
    throw std::bad_alloc();
  std::string scheme;
  Transfer transfer;
  url_parts(request.url, &scheme, &response.host, &transfer.url_port);
  transfer.curl = curl.get();
  transfer.response = &response;
  transfer.is_status_only = request.is_status_only;
  transfer.plain_http = scheme != "https";
  transfer.on_stream = &request.on_stream;
  transfer.stream_stall_ms = request.stream_stall_ms;
  transfer.body_part = &request.body_part;
  // Erased when it goes out of scope, before anything else can be written.
  WaitingLine waiting(request.waiting_label);
  if (request.waiting_label != nullptr)
    transfer.waiting = &waiting;

  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
  is_libcurl_allocation_failed = false;
  TransferLists lists;
  set_connection_options(curl.get(), request, transfer, lists);
  set_exchange_options(curl.get(), request, transfer, lists);
  CURLcode code = curl_easy_perform(curl.get());
  if (transfer.exception)
    std::rethrow_exception(transfer.exception);
  classify_result(curl.get(), code, error_text, transfer, request, response);
  return response;
}
