// The TLS library (OpenSSL, which libcurl uses) as the program deals with it directly: its
// allocations watched while it starts.
#pragma once

// Hands the TLS library allocation functions that note a failure, so that a start-up that
// failed for want of memory can be told from one that worked: the library goes on after most of
// its failed allocations at start and fails a later request, or crashes in it. Called once,
// before anything has used the library; when something has, nothing is watched.
void watch_tls_allocations();

// Whether an allocation of the TLS library has failed since watch_tls_allocations.
bool is_tls_allocation_failed();
