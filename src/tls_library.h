// The TLS library (OpenSSL, which libcurl uses) as the program deals with it directly: its
// allocations watched while it starts, and the trusted authorities' file read for it.
#pragma once

#include <optional>
#include <string>

// Hands the TLS library allocation functions that note a failure, so that a start-up that
// failed for want of memory can be told from one that worked: the library goes on after most of
// its failed allocations at start and fails a later request, or crashes in it. Called once,
// before anything has used the library; when something has, nothing is watched. Until
// end_tls_start, a failed allocation calls on_failure_at_start, which must not return: one in
// the library's first steps makes it wait for itself for ever (OpenSSL 3.5 records the failure
// by starting the library again, inside its own start).
void watch_tls_allocations(void (*on_failure_at_start)());

// The library has started: from now on a failed allocation is only noted.
void end_tls_start();

// Whether an allocation of the TLS library has failed since watch_tls_allocations.
bool is_tls_allocation_failed();

// The whole file at path, read with interrupted calls tried again (the TLS library takes an
// interrupted read for a file it cannot use); nothing when it is no regular file, cannot be
// opened or read, or is larger than any file of trusted authorities (4 MiB), for the library
// to read and report as it does. Throws std::bad_alloc for want of memory.
std::optional<std::string> read_trusted_authorities(const char* path);
