// The words of the files and settings: what could not be done to the settings file or folder
// and why (from the facts that the file helpers report), a home folder that cannot be found, a
// base URL that cannot be used and a value that cannot be saved.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base_url.h"

// What was being done when a file helper failed.
enum class FileAction {
  make_settings_folder,
  make_folder,
  create_file,
  read_file,
  write_file,
  lock_save,  // the save's lock file (SettingsLock) was being made or locked
};

// What a file helper found in its way.
enum class FileProblem {
  system_error,        // a system call failed with error_number
  dangling_link,       // a link to nothing where a folder was to be made
  not_a_folder,        // something of `mode` where a folder was to be made
  not_regular,         // something of `mode` in the settings file's place (behind a link: is_link)
  owned_by_other,      // `place` belongs to uid `owner`, not to `user`, the player
  writable_by_others,  // `place` may be written by others
  owner_cannot_write,  // the settings file lacks the owner's write bit
  vanished,            // the settings file, found earlier in this run, is gone
  lock_not_private,    // the save's lock file, of `mode` and uid `owner`, others could open
  too_large,           // the settings file holds `size` bytes, more than `bound`
  too_many_names,      // the settings file assigns more than `bound` names
};

// What a checked place is to the settings file; the messages and the mends differ.
enum class SettingsPlace { file, settings_folder, folder_on_the_way };

// What happened, as the file helpers report it.
struct FileFailure {
  FileProblem problem;
  FileAction action;
  std::string path;
  int error_number = 0;
  mode_t mode = 0;
  bool is_link = false;
  SettingsPlace place = SettingsPlace::file;
  uid_t owner = 0;
  std::string user = {};
  bool is_owned_by_user = true;  // else the place is root's, and the player cannot mend it
  std::uint64_t size = 0;
  std::uint64_t bound = 0;
};

// The player's message for a failure: what could not be done to which path, why, and what to
// do, with a command to copy where one mends it.
std::string file_failure_message(const FileFailure& failure);

// Thrown by the file helpers and the settings file's reader and writer: the facts, and
// file_failure_message as what().
struct FileError : std::runtime_error {
  explicit FileError(FileFailure what_happened);
  FileFailure failure;
};

// Japanese sentences that explain an errno value and say what to do.
std::string error_reason(int error_number);

// There is no home folder ($HOME unset or empty, and none in the password database).
std::string no_home_message();

// OPENAI_BASE_URL holds a URL that cannot serve as the base URL, for the reason given.
std::string base_url_message(BaseUrlProblem problem);

// A setting's value holds a line break, which the settings file cannot hold.
std::string value_with_line_break_message(std::string_view name);
