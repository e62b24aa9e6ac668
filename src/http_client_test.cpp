// Tests of the HTTP client against servers on 127.0.0.1 that misbehave on purpose: failures
// sorted into kinds with their messages, the reply-size bound, the dropped body of the key
// check, and the connect-time check that keeps plain http on this machine.
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "request_failures.h"
#include "scoped_env_test.h"

namespace {

const std::string KEY = "sk-proj-Abc123_def-456";
// A service elsewhere, for the messages.
const StartupFacts REMOTE = {"/home/player/.config/myapp", "/home/player/.config/myapp/.env",
                             read_base_url("https://api.example.com/v1")};
// A label past 63 bytes is refused by the resolver itself, so no query leaves the machine;
// .invalid never resolves anyway.
const std::string UNRESOLVABLE_HOST = std::string(64, 'x') + ".invalid";

// How a LocalServer treats each connection after reading the request head.
enum class Behaviour {
  answer,       // writes the answer, then closes
  stay_silent,  // writes nothing until the server stops
  hang_up,      // closes at once
};

// Bounds every wait of the server so that a broken test cannot hang the run.
const int SERVER_WAIT_MS = 10 * 1000;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A TCP server on 127.0.0.1 that serves connections one after another in a thread of its own
// until it is destroyed. The answer's head is sent as given, then body_bytes of padding.
struct LocalServer {
  Behaviour behaviour;
  std::string answer;
  std::size_t body_bytes = 0;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::thread thread;

  explicit LocalServer(Behaviour b, std::string a = "", std::size_t padding = 0)
      : behaviour(b), answer(std::move(a)), body_bytes(padding) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    stopping = true;
    thread.join();
    close(listener);
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  bool wait_readable(int fd) const {
    for (int waited = 0; waited < SERVER_WAIT_MS && !stopping; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0)
        return true;
    }
    return false;
  }

  void serve() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      ++connections;
      std::string head;
      char buffer[4096];
      // A TLS hello (first byte 0x16) gets the answer at once, as a plain server would give.
      while (head.find("\r\n\r\n") == std::string::npos && !head.starts_with('\x16') &&
             wait_readable(fd)) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
          break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (behaviour == Behaviour::answer && send_all(fd, answer)) {
        std::string padding(64 * 1024, ' ');
        for (std::size_t sent = 0; sent < body_bytes; sent += padding.size()) {
          if (!send_all(fd, std::string_view(padding).substr(
                                0, std::min(padding.size(), body_bytes - sent))))
            break;
        }
      } else if (behaviour == Behaviour::stay_silent) {
        while (wait_readable(fd) && recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
      }
      close(fd);
    }
  }

  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port) + "/v1/models";
  }
};

// A 127.0.0.1 port that nobody listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

HttpResponse get(const std::string& url, long timeout_ms = 5000) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {"Authorization: Bearer " + KEY};
  request.timeout_ms = timeout_ms;
  return http_send(request);
}

std::string ok_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

const std::string CHUNKED_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

// One chunk of a chunked body holding n spaces, or the last chunk for 0.
std::string chunk(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, ' ') + "\r\n";
}

// Header lines of 100 bytes each, 300 KiB in all, without the blank line that would end them.
std::string many_header_lines() {
  std::string lines;
  for (int i = 0; lines.size() < 300 * 1024; ++i) {
    std::string line = "X-Filler-" + std::to_string(i) + ": ";
    lines += line + std::string(98 - line.size(), 'x') + "\r\n";
  }
  return lines;
}

void expect_well_formed_message(const HttpResponse& response, const std::string& expected_start,
                                bool with_detail = true) {
  std::string message = transport_failure_message(response, REMOTE, KEY);
  SCOPED_TRACE(message);
  EXPECT_TRUE(message.starts_with(expected_start));
  EXPECT_EQ(message.find("。。"), std::string::npos);
  EXPECT_EQ(message.find(": :"), std::string::npos);
  EXPECT_EQ(message.find("::"), std::string::npos);
  EXPECT_EQ(message.find(KEY), std::string::npos);
  if (!with_detail) {
    EXPECT_EQ(message.find("詳細"), std::string::npos);
    EXPECT_TRUE(message.ends_with("。"));
  } else {
    // libcurl's English stands on the last line of its own.
    EXPECT_TRUE(message.ends_with("。\n詳細: " + response.error));
  }
}

struct FailureCase {
  const char* name;
  std::string url;
  HttpFailure failure;
  std::string message_start;
};

TEST(HttpFailures, EachKindHasItsOwnExplanation) {
  LocalServer silent(Behaviour::stay_silent);
  LocalServer hang_up(Behaviour::hang_up);
  LocalServer cut_short(Behaviour::answer, ok_head(1000) + "{\"data\":");
  LocalServer plain(Behaviour::answer, ok_head(2) + "{}");
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  const FailureCase cases[] = {
      {"unresolvable name", "https://" + UNRESOLVABLE_HOST + "/v1/models", HttpFailure::resolve,
       "ホスト名「" + UNRESOLVABLE_HOST + "」から接続先のアドレスを調べられませんでした"},
      {"refused port", "http://" + closed + "/v1/models", HttpFailure::connect,
       "「127.0.0.1」に接続できませんでした（接続が拒否されたか、相手に届きませんでした）。"},
      {"tls to a plain server", "https://127.0.0.1:" + std::to_string(plain.port) + "/v1/models",
       HttpFailure::tls, "「127.0.0.1」との暗号化された接続（TLS）を確立できませんでした。"},
      {"no reply", hang_up.url(), HttpFailure::dropped,
       "「127.0.0.1」には接続できましたが、応答をすべて受け取る前に接続が切れました。"},
      {"reply cut short", cut_short.url(), HttpFailure::dropped,
       "「127.0.0.1」には接続できましたが、応答をすべて受け取る前に接続が切れました。"},
      {"time-out", silent.url(), HttpFailure::timeout,
       "「127.0.0.1」からの応答が時間内に届きませんでした。"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent server waits for the bound; the others fail at once, but on a loaded
    // machine a TLS handshake alone can take longer than the short bound.
    HttpResponse response = get(c.url, c.failure == HttpFailure::timeout ? 500 : 10000);
    EXPECT_FALSE(response.received);
    EXPECT_EQ(response.failure, c.failure);
    EXPECT_FALSE(response.error.empty());
    expect_well_formed_message(response, c.message_start);
  }
}

TEST(HttpFailures, ProxyFailuresNameTheProxy) {
  LocalServer refusing_proxy(Behaviour::answer,
                             "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  LocalServer asking_proxy(
      Behaviour::answer,
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n");
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  const std::string refusing = "127.0.0.1:" + std::to_string(refusing_proxy.port);
  const std::string asking = "127.0.0.1:" + std::to_string(asking_proxy.port);
  struct ProxyCase {
    const char* name;
    std::string proxy;
    HttpFailure failure;
    const char* advice;
  };
  const ProxyCase cases[] = {
      {"proxy not listening", "http://" + closed, HttpFailure::proxy, "HTTPS_PROXY"},
      {"proxy refuses the tunnel", "http://" + refusing, HttpFailure::proxy, "HTTPS_PROXY"},
      {"proxy wants a password", "http://" + asking, HttpFailure::proxy_auth, "USER:PASS@"},
      {"proxy refuses the password", "http://user:secret@" + asking, HttpFailure::proxy_auth,
       "USER:PASS@"},
      {"proxy named, not found", "http://user:secret@" + UNRESOLVABLE_HOST + ":8080",
       HttpFailure::proxy, "HTTPS_PROXY"},
  };
  ScopedEnv no_proxy("no_proxy", "");
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv https_proxy("https_proxy", c.proxy.c_str());
    HttpResponse response = get("https://api.example.com/v1/models");
    EXPECT_EQ(response.failure, c.failure);
    expect_well_formed_message(response,
                               "プロキシを経由して「api.example.com」に接続できませんでした。");
    std::string message = transport_failure_message(response, REMOTE, KEY);
    EXPECT_NE(message.find(c.advice), std::string::npos);
    EXPECT_EQ(message.find("secret"), std::string::npos);
  }
}

TEST(HttpBodies, KeptUpToTheBoundAndNotOneByteMore) {
  struct SizeCase {
    const char* name;
    std::string head;
    std::size_t padding;
    bool received;
  };
  const SizeCase cases[] = {
      {"length at the bound", ok_head(MAX_BODY_BYTES), MAX_BODY_BYTES, true},
      {"length one past the bound", ok_head(MAX_BODY_BYTES + 1), MAX_BODY_BYTES + 1, false},
      {"length far past the bound, never sent", ok_head(std::size_t{1} << 40), 0, false},
      {"chunked at the bound", CHUNKED_HEAD + chunk(MAX_BODY_BYTES) + chunk(0), 0, true},
      {"chunked one past the bound", CHUNKED_HEAD + chunk(MAX_BODY_BYTES) + chunk(1) + chunk(0), 0,
       false},
      {"endless header lines", "HTTP/1.1 200 OK\r\n" + many_header_lines(), 0, false},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server(Behaviour::answer, c.head, c.padding);
    HttpResponse response = get(server.url());
    EXPECT_EQ(response.received, c.received);
    if (c.received) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body.size(), MAX_BODY_BYTES);
    } else {
      EXPECT_EQ(response.failure, HttpFailure::too_large);
      EXPECT_TRUE(response.body.empty());
      expect_well_formed_message(response, "「127.0.0.1」からの応答が大きすぎるため", false);
    }
  }
}

TEST(HttpBodies, StatusOnlyDecidesOnTheHeaders) {
  const struct {
    const char* name;
    std::string head;
    std::size_t padding;
    long status;
    std::size_t kept;
  } cases[] = {
      // Longer than the reply bound, and announced or not: not waited for.
      {"long", ok_head(3 * MAX_BODY_BYTES), 3 * MAX_BODY_BYTES, 200, 0},
      {"unannounced", CHUNKED_HEAD + chunk(1 << 20) + chunk(0), 0, 200, 0},
      {"short", ok_head(STATUS_ONLY_BODY_BYTES), STATUS_ONLY_BODY_BYTES, 200, 0},
      // A refusal's words are kept for the message.
      {"refused", "HTTP/1.1 400 Bad Request\r\nContent-Length: 100\r\n\r\n", 100, 400, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server(Behaviour::answer, c.head, c.padding);
    HttpRequest request;
    request.method = "GET";
    request.url = server.url();
    request.is_status_only = true;
    HttpResponse response = http_send(request);
    EXPECT_TRUE(response.received) << response.error;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.size(), c.kept);
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define KLEVARIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KLEVARIN_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef KLEVARIN_ADDRESS_SANITIZER
// Runs a transfer under an address-space limit that leaves room for libcurl's own buffers but
// not for a kept body; exits 0 when std::bad_alloc comes out of http_send and libcurl still
// serves the next request.
[[noreturn]] void transfer_out_of_memory() {
  LocalServer server(Behaviour::answer, CHUNKED_HEAD + chunk(1 << 20) + chunk(0));
  get(server.url("localhost"));  // libcurl, TLS and the resolver set up before the limit
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit limit{};
  limit.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 4 * 1024 * 1024;
  limit.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_AS, &limit);
  try {
    get(server.url());
  } catch (const std::bad_alloc&) {
    // libcurl was left in order: with the memory back, the next request goes through.
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_AS, &limit);
    HttpResponse after = get(server.url());
    std::_Exit(after.received && after.body.size() == (1 << 20) ? 0 : 3);
  }
  std::_Exit(2);
}
#endif

// Running out of memory while a body arrives must not unwind through libcurl's C frames: the
// transfer stops and std::bad_alloc comes out of http_send afterwards.
TEST(HttpBodies, OutOfMemoryInsideATransferIsThrownAfterIt) {
#ifdef KLEVARIN_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(transfer_out_of_memory(), ::testing::ExitedWithCode(0), "");
#endif
}

// Plain http sends the key in the clear: it may only ever reach this machine. 0.0.0.0 is not
// a loopback address, yet on Linux a connection to it reaches the server on 127.0.0.1, so
// these requests would succeed if the address were not checked when connecting.
TEST(PlainHttp, ConnectsOnlyToLoopbackAddresses) {
  LocalServer server(Behaviour::answer, ok_head(2) + "{}");
  const std::string port = std::to_string(server.port);

  HttpResponse direct = get(server.url());
  EXPECT_TRUE(direct.received);
  EXPECT_EQ(direct.status, 200);

  HttpRequest request;
  request.method = "GET";
  request.url = server.url("localhost");
  request.pinned_addresses = {"localhost:" + port + ":0.0.0.0"};
  HttpResponse resolved_elsewhere = http_send(request);
  EXPECT_FALSE(resolved_elsewhere.received);
  EXPECT_EQ(resolved_elsewhere.failure, HttpFailure::connect);
  EXPECT_EQ(resolved_elsewhere.refused_address, "0.0.0.0");
  expect_well_formed_message(resolved_elsewhere, "「localhost」への http:// の接続が", false);

  {
    ScopedEnv no_proxy("no_proxy", "");
    const std::string proxy = "http://0.0.0.0:" + port;
    ScopedEnv http_proxy("http_proxy", proxy.c_str());
    HttpResponse through_proxy = get(server.url());
    EXPECT_FALSE(through_proxy.received);
    EXPECT_EQ(through_proxy.refused_address, "0.0.0.0");
  }
  EXPECT_EQ(server.connections, 1);
}

TEST(PlainHttp, HttpsIsNotHeldToLoopback) {
  // The check is for plain http only: an https request to 0.0.0.0 gets as far as the TLS
  // handshake with the plain server.
  LocalServer server(Behaviour::answer, ok_head(2) + "{}");
  HttpRequest request;
  request.method = "GET";
  request.url = "https://localhost:" + std::to_string(server.port) + "/";
  request.pinned_addresses = {"localhost:" + std::to_string(server.port) + ":0.0.0.0"};
  HttpResponse response = http_send(request);
  EXPECT_EQ(response.failure, HttpFailure::tls);
  EXPECT_TRUE(response.refused_address.empty());
  EXPECT_EQ(server.connections, 1);
}

}  // namespace
