// Fuzz target: the settings file (parse_env_text, merge_env_file and set_env_assignment in
// env_file.h).
//
// Input: the first line is a key to save, the rest is the file's text. Properties: every name
// read can enter the environment; the merge puts in each name that the environment lacks the
// file's last value for it (a value holding NUL, which cannot enter whole, not at all); saving
// the key reads back exactly that key, keeps every other assignment the file made with the
// same value and every other line byte for byte in its place, writes the key's line once (where
// its first line was, or last), and saving it again changes nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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

// The text's lines, each with its LF, split apart.
std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

bool assigns(std::string_view line, const std::string& name) {
  for (const EnvAssignment& assignment : parse_env_text(line)) {
    if (assignment.name == name)
      return true;
  }
  return false;
}

// The lines that do not assign the name, joined byte for byte, and how many of them stand
// before the first line that does (all of them when none does).
std::string other_lines(std::string_view text, const std::string& name, std::size_t& before) {
  std::string others;
  before = std::string::npos;
  std::size_t count = 0;
  for (std::string_view line : raw_lines(text)) {
    if (!assigns(line, name)) {
      others += line;
      ++count;
    } else if (before == std::string::npos) {
      before = count;
    }
  }
  if (before == std::string::npos)
    before = count;
  return others;
}

// The save keeps every other line byte for byte and in its place, and writes the name's line
// once, where its first line was or after the last line; a last line without its line end gets
// one first.
void check_other_lines_kept(std::string_view text, const std::string& name,
                            const std::string& saved) {
  std::size_t before = 0;
  std::size_t saved_before = 0;
  const std::string others = other_lines(text, name, before);
  const std::string saved_others = other_lines(saved, name, saved_before);
  const std::string_view added =
      std::string_view(saved_others).substr(std::min(others.size(), saved_others.size()));
  const bool is_end_added =
      !text.empty() && !text.ends_with('\n') && (added == (text.ends_with('\r') ? "\r\n" : "\n"));
  if (!saved_others.starts_with(others) || !(added.empty() || is_end_added))
    fuzz_fail("saving the key changes another line", escaped(text) + " saved as " + escaped(saved));
  std::size_t lines_of_name = 0;
  for (std::string_view line : raw_lines(saved))
    lines_of_name += assigns(line, name) ? 1 : 0;
  if (lines_of_name != 1 || saved_before != before)
    fuzz_fail("the saved key's line is not the one line of its name in its place",
              escaped(text) + " saved as " + escaped(saved));
}

void check_save(std::string_view text, std::string_view key, Values before) {
  const std::string name(API_KEY_NAME);
  std::string saved = set_env_assignment(text, name, key);
  check_other_lines_kept(text, name, saved);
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
