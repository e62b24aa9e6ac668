// The program's one source of randomness, seeded from the operating system at first use.
#pragma once

#include <random>

std::mt19937_64& random_engine();
