// The program's entry: the process made fit to hold the key, then the whole program.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "console.h"
#include "http_client.h"
#include "main2.h"

int main() {
  // The process holds the API key, as ssh-agent holds its keys: no core file may keep a copy
  // of it (Ctrl-\ at a prompt would write one), and with the process not dumpable no other
  // process of the same user can read its memory either.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit NO_CORE = {0, 0};
  setrlimit(RLIMIT_CORE, &NO_CORE);
  // Large blocks (reply bodies, long texts, the JSON parser's buffers) are each mapped on their
  // own and given back when freed. Left to itself, glibc raises this threshold to the largest
  // block freed so far and keeps later ones in its heap, where freed memory stays resident and
  // a run with long replies grows by tens of megabytes.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  hold_closed_standard_descriptors();
  // Before anything else allocates, and after the descriptors are held: the TLS library may
  // open files of its own.
  if (run_reporting_failures(start_requests) != 0)
    return 1;
  return run_program();
}
