// A small HTTPS client over libcurl. Certificates are always verified (SSL_CERT_FILE and
// SSL_CERT_DIR name the trusted authorities when set), redirects are never followed, and all
// requests of a run share one connection cache, so a host is normally reached over one
// connection and one TLS handshake.
#pragma once

#include <map>
#include <string>
#include <vector>

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  long timeout_ms = 0;          // bound on the whole exchange; 0 for none
  long connect_timeout_ms = 0;  // bound on connecting; 0 for libcurl's default
};

struct HttpResponse {
  bool received = false;   // a response arrived; otherwise the transport failed
  bool timed_out = false;  // the transport failed because a time bound passed
  std::string error;       // what the transport reported when nothing arrived
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends the request and waits for the whole response. Never throws for transport failures;
// they are reported in the result.
HttpResponse http_send(const HttpRequest& request);
