// The program's one random engine, seeded once.
#include "random.h"

std::mt19937_64& random_engine() {
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}
