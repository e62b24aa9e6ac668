// A helper that unit-test files share: an environment variable set or removed for one test.
#pragma once

#include <cstdlib>
#include <string>

// Sets or removes an environment variable for one test and puts it back afterwards.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name(name) {
    const char* old = std::getenv(name);
    had_value = old != nullptr;
    if (had_value)
      old_value = old;
    if (value == nullptr)
      unsetenv(name);
    else
      setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_value)
      setenv(name, old_value.c_str(), 1);
    else
      unsetenv(name);
  }
  const char* name;
  bool had_value = false;
  std::string old_value;
};
