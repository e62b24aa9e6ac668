#include "http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "text.h"

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(target);
  std::string_view line(data, size * count);
  // A new status line starts a new response (after 100 Continue, say): forget the old one.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = to_lower_ascii(line.substr(0, colon));
    (*headers)[name] = strip(line.substr(colon + 1));
  }
  return size * count;
}

const char* environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

HttpResponse http_send(const HttpRequest& request) {
  HttpResponse response;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    response.error = "通信ライブラリを初期化できませんでした";
    return response;
  }
  CURL* c = curl.get();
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

  curl_slist* list = nullptr;
  for (const std::string& header : request.headers)
    list = curl_slist_append(list, header.c_str());
  // A body is sent at once rather than after a 100 Continue round trip.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, CurlListDeleter> header_list(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

  CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    response.timed_out = result == CURLE_OPERATION_TIMEDOUT;
    response.failure = response.timed_out ? HttpFailure::timeout : HttpFailure::other;
    response.error = curl_easy_strerror(result);
    response.body.clear();
    response.headers.clear();
    return response;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.received = true;
  return response;
}

std::string transport_failure_message(const HttpResponse& response) {
  if (response.timed_out)
    return "OpenAI API からの応答が時間内に届きませんでした。ネットワーク接続を確認して、"
           "もう一度お試しください。";
  return "OpenAI API に接続できませんでした（" + response.error +
         "）。ネットワーク接続とプロキシの設定を確認してください。";
}
