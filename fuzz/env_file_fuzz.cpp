// Fuzz target: the settings file (parse_env_text, merge_env_file and set_env_assignment in
// env_file.h).
//
// Input: the first line is a key to save, the rest is the file's text. Properties: every name
// read can enter the environment; the merge puts in each name that the environment lacks the
// file's last value for it (a value holding NUL, which cannot enter whole, not at all); saving
// the key reads back exactly that key, keeps every other assignment the file made with the
// same value, and saving it again changes nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <new>

#include "env_file.h"
#include "fuzz_support.h"
#include "settings.h"

namespace {

using Values = std::map<std::string, std::string>;

// Where setenv writes while a merge is being checked: the real environment keeps every value
// ever set for the life of the process, which millions of runs would fill, and a merge must not
// change the fuzzer's own environment.
Values* recorded_environment = nullptr;

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
  if (recorded_environment == nullptr) {
    using Setenv = int (*)(const char*, const char*, int);
    static const auto real_setenv = reinterpret_cast<Setenv>(dlsym(RTLD_NEXT, "setenv"));
    return real_setenv(name, value, overwrite);
  }
  if (overwrite != 0 || recorded_environment->count(name) == 0) {
    (*recorded_environment)[name] = value;
  }
  return 0;
}

namespace {

// A folder of this process's own, removed at exit: a settings file is only read from a folder
// that no one else can write. Memory-backed when the machine offers it, since the file in it is
// written for every input.
struct MergeFolder {
  std::string path;

  MergeFolder() {
    path = ((access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path()) /
            "klevarin-fuzz-XXXXXX")
               .string();
    if (mkdtemp(path.data()) == nullptr) {
      std::perror(path.c_str());
      std::abort();
    }
  }
  ~MergeFolder() { rmdir(path.c_str()); }
  MergeFolder(const MergeFolder&) = delete;
  MergeFolder& operator=(const MergeFolder&) = delete;
};

// The settings file of one input, which merge_env_file reads. It exists only while the merge
// runs, so that a failing input leaves nothing behind.
struct MergeFile {
  std::string path;

  explicit MergeFile(std::string_view text) {
    static const MergeFolder FOLDER;
    path = FOLDER.path + "/.env";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::perror(path.c_str());
      std::abort();
    }
    close(fd);
  }
  ~MergeFile() { unlink(path.c_str()); }
  MergeFile(const MergeFile&) = delete;
  MergeFile& operator=(const MergeFile&) = delete;
};

Values last_values(std::string_view text) {
  Values values;
  for (EnvAssignment& assignment : parse_env_text(text)) {
    if (assignment.name.empty() ||
        assignment.name.find_first_of(std::string_view("= \t\r\n\0", 6)) != std::string::npos) {
      fuzz_fail("a name read from the file cannot enter the environment", escaped(assignment.name));
    }
    values[assignment.name] = std::move(assignment.value);
  }
  return values;
}

void check_merge(std::string_view text, const Values& values) {
  Values environment;
  recorded_environment = &environment;
  try {
    MergeFile file(text);
    merge_env_file(file.path);
  } catch (const std::bad_alloc&) {
    recorded_environment = nullptr;
    return;
  } catch (...) {
    recorded_environment = nullptr;
    fuzz_fail_for_exception("merging the file");
  }
  recorded_environment = nullptr;
  for (const auto& [name, value] : values) {
    if (std::getenv(name.c_str()) != nullptr) {
      continue;  // The environment wins; whether the merge set it is not seen here.
    }
    auto merged = environment.find(name);
    if (value.find('\0') != std::string::npos) {
      if (merged != environment.end()) {
        fuzz_fail("a value holding NUL is merged", name + "=" + escaped(merged->second));
      }
    } else if (merged == environment.end() || merged->second != value) {
      fuzz_fail("the merge does not give the file's last value",
                name + "=" + escaped(value) + " merged as " +
                    (merged == environment.end() ? "nothing" : escaped(merged->second)));
    }
  }
  for (const auto& [name, value] : environment) {
    if (values.count(name) == 0) {
      fuzz_fail("the merge sets a name the file does not assign", name);
    }
  }
}

void check_save(std::string_view text, std::string_view key, Values before) {
  const std::string name(API_KEY_NAME);
  std::string saved = set_env_assignment(text, name, key);
  Values after = last_values(saved);
  if (after.count(name) == 0 || after[name] != key) {
    fuzz_fail("the saved key is not read back", escaped(key) + " in " + escaped(saved));
  }
  before.erase(name);
  after.erase(name);
  if (before != after) {
    for (const auto& [other, value] : after) {
      auto earlier = before.find(other);
      if (earlier == before.end() || earlier->second != value) {
        fuzz_fail("saving the key changes how another line reads",
                  other + " read " +
                      (earlier == before.end() ? "nothing" : escaped(earlier->second)) +
                      " before saving, " + escaped(value) + " after; the file: " + escaped(text));
      }
    }
    fuzz_fail("saving the key drops another assignment", escaped(text));
  }
  if (set_env_assignment(saved, name, key) != saved) {
    fuzz_fail("saving the same key again changes the file", escaped(saved));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view key = input.substr(0, newline);
  std::string_view text =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  try {
    Values values = last_values(text);
    check_merge(text, values);
    check_save(text, key, std::move(values));
  } catch (const std::bad_alloc&) {
  } catch (...) {
    fuzz_fail_for_exception("reading or saving the file");
  }
  return 0;
}
