#include "main2.h"

int main() {
  return run_program();
}
