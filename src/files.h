// Small file-system helpers for the settings file: private directories and files, whole-file
// reads and atomic replacement. Only regular files are read or replaced: a FIFO, a device, a
// socket or a directory in the file's place (also behind a link) is an error. Failures throw
// FileError (file_errors.h) with what happened: the action, the path, errno or what was found.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "file_errors.h"

// Creates `path` and any missing parents. Parents get the usual permissions; `path` itself,
// when this call creates it, is accessible to the owner only (0700). An existing directory is
// left unchanged.
void make_private_directories(const std::string& path);

// Creates `path` empty with mode 0600 when nothing exists there yet; something that exists and
// is not a regular file is an error and is left as it is.
void create_private_file_if_missing(const std::string& path);

// The home folder from the start-up's facts, where check_settings_private starts its walk for a
// path inside it; until it is set, every walk starts at the root.
void set_home_folder(std::string home);

// Throws FileError when the file at `path` or
// a folder on the way to it may be changed by another user than the one running this (root
// aside): owned by another user, or writable by anyone else as the kernel grants it (the mode,
// and the ACL's named users and groups within its mask; a group counts as the user's own when
// no other user has it as primary or supplementary group). Every folder from the home folder
// (set_home_folder; else the root; a home that is a link is walked as any link) down is checked,
// and with links followed, every folder a link is found in and the folders on the way to its
// target. A folder on the way may also be writable by all when sticky. A settings file that someone
// else can change, or whose path they can redirect, is not used: its lines could send the key
// elsewhere, and a save could overwrite a file of their choice. What does not exist passes.
void check_settings_private(const std::string& path);

// The largest settings file that is read, in bytes. A settings file holds a few lines; one of
// megabytes was put there by mistake, and read whole it would take memory past any bound.
inline constexpr std::size_t SETTINGS_FILE_MAX_BYTES = 4 * 1024 * 1024;

// The whole file, or nothing when it does not exist. The file is checked with
// check_settings_private first. A file of more than SETTINGS_FILE_MAX_BYTES is not read: a
// FileError of the problem too_large says its size and the bound.
std::optional<std::string> read_file_if_exists(const std::string& path);

// Checked with check_settings_private first. Creates the file with `contents` (mode 0600) only
// when nothing is there, even if something appears meanwhile: false then, and nothing changed.
// A dangling link's target is created.
bool create_file_atomically(const std::string& path, std::string_view contents);

// Checked with check_settings_private first. Replaces the file's contents atomically: a private
// temporary file in the same directory is written, flushed to disk and renamed over the file. A
// symbolic link is followed and stays a link. The result has mode 0600. A file without the owner's
// write bit is not replaced, whoever runs this, nor one with contents of more than
// SETTINGS_FILE_MAX_BYTES (too_large), which no read would take. On failure the old file is left
// intact. The temporary files (".NAME.klevarin-save.XXXXXX") that an earlier save killed part way
// left beside the file are removed: those of this user's that have one link and are minutes old,
// nothing else.
void replace_file_atomically(const std::string& path, std::string_view contents);

// While it lives, holds the save's lock, so that runs saving at once take turns: each reads the
// file at `path` only after the other has written it, and no run removes a file that another is
// writing. The lock is a file beside it (".NAME.klevarin-lock", mode 0600) that this call makes
// and removes again as it lets go; only the player can open it. The settings file and its folder
// are not locked: whoever may read them could lock them and make every save wait. The way to
// the file is checked with check_settings_private first. Waits while another run holds it;
// throws FileError, naming the lock file, when it cannot be taken, and when the file found
// there is not a regular file that only the player can open.
struct SettingsLock {
  explicit SettingsLock(const std::string& path);
  ~SettingsLock();
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  std::string lock_path;
  int fd;
};
