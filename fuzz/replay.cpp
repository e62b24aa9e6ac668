// Runs a fuzz target once over each input of its corpus, without libFuzzer, so that any
// compiler and the test suite can use the corpus as regression tests.
//
//     fuzz_replay_NAME corpus/NAME [more files or folders]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define REPLAY_HAS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REPLAY_HAS_SANITIZER 1
#endif
#endif

#ifdef REPLAY_HAS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// A sanitizer's report names the code but not the input that reached it.
void name_input_on_death() {
  std::fprintf(stderr, "input: %s\n", current_input_name.c_str());
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  if (!std::filesystem::is_directory(path)) {
    return {path};
  }
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.is_regular_file()) {
      inputs.push_back(entry.path());
    }
  }
  // The order of a folder listing differs between file systems; a replay should not.
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef REPLAY_HAS_SANITIZER
  __sanitizer_set_death_callback(name_input_on_death);
#else
  (void)name_input_on_death;
#endif
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::filesystem::exists(argv[i])) {
      std::fprintf(stderr, "no such corpus: %s\n", argv[i]);
      return 1;
    }
    for (const std::filesystem::path& input : inputs_of(argv[i])) {
      std::ifstream file(input, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (!file) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 1;
      }
      current_input_name = input.string();
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  std::printf("%zu inputs replayed\n", count);
  return 0;
}
