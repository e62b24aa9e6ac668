// The TLS library's allocations watched while it starts.
#include "tls_library.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> is_allocation_failed{false};

void* watched_malloc(std::size_t size, const char*, int) {
  void* block = std::malloc(size);
  if (block == nullptr && size > 0)
    is_allocation_failed = true;
  return block;
}

void* watched_realloc(void* block, std::size_t size, const char*, int) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size > 0)
    is_allocation_failed = true;
  return moved;
}

void watched_free(void* block, const char*, int) {
  std::free(block);
}

}  // namespace

void watch_tls_allocations() {
  // Refused once the library has allocated anything: then nothing can be told.
  CRYPTO_set_mem_functions(watched_malloc, watched_realloc, watched_free);
}

bool is_tls_allocation_failed() {
  return is_allocation_failed;
}
