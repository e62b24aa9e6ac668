// The program's entry point.
#include <malloc.h>

#include "main2.h"

int main() {
  // Large blocks (reply bodies, long texts, the JSON parser's buffers) are each mapped on their
  // own and given back when freed. Left to itself, glibc raises this threshold to the largest
  // block freed so far and keeps later ones in its heap, where freed memory stays resident and
  // a run with long replies grows by tens of megabytes.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return run_program();
}
