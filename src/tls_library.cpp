// The TLS library's allocations watched while it starts, and the trusted authorities' file read
// for it.
#include "tls_library.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// The system's whole set of authorities is about 220 KB.
const std::size_t MAX_TRUSTED_AUTHORITIES_BYTES = 4 << 20;

std::atomic<bool> is_allocation_failed{false};
std::atomic<void (*)()> on_failure_at_start{nullptr};

void note_failure() {
  is_allocation_failed = true;
  if (void (*end)() = on_failure_at_start.load())
    end();
}

void* watched_malloc(std::size_t size, const char*, int) {
  void* block = std::malloc(size);
  if (block == nullptr && size > 0)
    note_failure();
  return block;
}

void* watched_realloc(void* block, std::size_t size, const char*, int) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size > 0)
    note_failure();
  return moved;
}

void watched_free(void* block, const char*, int) {
  std::free(block);
}

// Closes the descriptor when it goes out of scope.
struct OpenFile {
  int fd;
  ~OpenFile() { close(fd); }
};

}  // namespace

void watch_tls_allocations(void (*on_failure)()) {
  on_failure_at_start = on_failure;
  // Refused once the library has allocated anything: then nothing can be told.
  CRYPTO_set_mem_functions(watched_malloc, watched_realloc, watched_free);
}

void end_tls_start() {
  on_failure_at_start = nullptr;
}

bool is_tls_allocation_failed() {
  return is_allocation_failed;
}

std::optional<std::string> read_trusted_authorities(const char* path) {
  int fd;
  do {
    // Not blocking: a FIFO is left to the library, as anything that is no regular file.
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::nullopt;
  OpenFile file{fd};
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 || contents.size() + static_cast<std::size_t>(got) > MAX_TRUSTED_AUTHORITIES_BYTES)
      return std::nullopt;
    if (got == 0)
      return contents;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
}
