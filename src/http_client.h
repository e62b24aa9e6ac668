// A small HTTPS client over libcurl. Certificates are always verified (SSL_CERT_FILE and
// SSL_CERT_DIR name the trusted authorities when set), redirects are never followed, and all
// requests of a run share one connection cache, so a host is normally reached over one
// connection and one TLS handshake. A kept reply body is bounded (MAX_BODY_BYTES), and a
// plain-http request is only ever connected to an address of this machine.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Why a request got no HTTP response.
enum class HttpFailure {
  none,     // a response arrived
  resolve,  // the host name could not be resolved
  connect,  // the connection was refused or the host unreachable
  // The server's certificate could not be verified, and why, where the player's fix differs:
  certificate_host,        // it was made out for another host name
  certificate_expired,     // it has expired or is not valid yet
  certificate_unreadable,  // the trusted authorities' file or folder could not be read
  certificate,             // no trusted authority (CA) vouches for it, or another reason
  tls,                     // the TLS handshake failed for another reason
  proxy,                   // the proxy failed
  proxy_auth,              // the proxy wants a user name and password (407)
  dropped,                 // the connection closed before the whole reply arrived
  timeout,                 // a time bound passed
  too_large,               // the reply body passed its size bound
  unreadable,              // the reply was no HTTP that libcurl could read (a header line too long)
  other,
};

// The largest reply body that is kept; a longer one fails the request as too_large.
inline constexpr std::size_t MAX_BODY_BYTES = 4 * 1024 * 1024;

// The longest success body that a status-only request reads to its end: half a second at
// 1 Mbit/s. OpenRouter's model list is 660 KB.
inline constexpr std::size_t STATUS_ONLY_BODY_BYTES = 64 * 1024;

// What a streamed reply's bytes brought, as its reader tells.
enum class StreamRead {
  nothing,   // no whole event (a comment, part of a line)
  progress,  // an event: the service is writing
  end,       // the reply is whole: the transfer ends here, as a response received
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Set instead of `body` for a body made while it is sent, which is never held whole:
  // body_size bytes, which body_part writes in order, at most `room` at a time, into `into`
  // and returns how many; `offset` is where they start (0 when libcurl sends the body again).
  std::size_t body_size = 0;
  std::function<std::size_t(std::size_t offset, char* into, std::size_t room)> body_part;
  long timeout_ms = 0;          // bound on the whole exchange; 0 for none
  long connect_timeout_ms = 0;  // bound on connecting; 0 for libcurl's default
  // Only a success status counts (the key check): it decides once the headers are in, and its
  // body is dropped, read to its end only when it announces at most STATUS_ONLY_BODY_BYTES (so
  // the connection serves the next request) and otherwise left unread. A failure's body is kept.
  bool is_status_only = false;
  // "host:port:address" entries that replace name resolution (CURLOPT_RESOLVE); tests use
  // them to make a name resolve where they need it. They stay in the shared DNS cache.
  std::vector<std::string> pinned_addresses;
  // What the request waits for, shown on a terminal's standard error once it has waited a
  // while (see waiting_line.h); null for nothing.
  const char* waiting_label = nullptr;
  // Set for a streamed reply: a success (2xx) that comes as server-sent events
  // (text/event-stream) is handed to it as it arrives instead of being kept, and counts
  // towards MAX_BODY_BYTES all the same. It says what the bytes brought (StreamRead). An
  // exception it throws ends the transfer and is thrown again by http_send.
  std::function<StreamRead(std::string_view bytes)> on_stream;
  // A streamed reply that brings no progress (only keep-alive comments, or nothing) for this
  // long fails as a timeout; 0 for no such bound.
  long stream_stall_ms = 0;
};

struct HttpResponse {
  bool received = false;  // a response arrived; otherwise the transport failed
  HttpFailure failure = HttpFailure::none;
  std::string error;  // what the transport reported when nothing arrived, safe to show
  std::string host;   // the host the request was for, as the URL names it
  // A plain-http connection was refused because it would have gone to this address, which is
  // not one of this machine's (loopback) addresses. Empty otherwise.
  std::string refused_address;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool is_streamed = false;  // the body went to the request's on_stream, not into `body`
};

// What a header line of a response is, as libcurl hands it over (with its line end).
enum class HeaderLine {
  status,  // a status line: a new response's headers begin
  end,     // the empty line after the headers
  field,   // anything else: "Name: value", or a line without a colon, which is skipped
};

// Reads one header line into the response's headers: a status line forgets the earlier ones, a
// field is kept under its name in lower case with its value stripped (the last of a name
// counts).
HeaderLine read_header_line(std::map<std::string, std::string>& headers, std::string_view line);

// Whether the headers say the body is server-sent events (Content-Type text/event-stream).
bool is_event_stream(const std::map<std::string, std::string>& headers);

// Sets up libcurl and the TLS library for the whole run, once, first thing in main: set up
// lazily by the first request, an allocation that failed halfway left the TLS library to crash.
// Throws std::bad_alloc when any allocation of libcurl's or of the TLS library's failed on the
// way, even one they went on without; false for any other failure.
// A failed allocation of the TLS library while it starts calls on_failure_at_start, which must
// not return (see watch_tls_allocations).
bool set_up_http(void (*on_failure_at_start)());

// Sends the request and waits for the whole response. Never throws for transport failures;
// they are reported in the result. Running out of memory (for the transfer's handle, or while
// the reply arrives) is thrown as std::bad_alloc, never from inside libcurl.
HttpResponse http_send(const HttpRequest& request);
