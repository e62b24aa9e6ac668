// The Japanese error texts of the file-system helpers: what could not be done to which path,
// and why (errno values and file kinds explained, with what to do).
#pragma once

#include <sys/types.h>

#include <string>

// What could not be done, as the start of a sentence that the path completes.
struct FailedAction {
  const char* subject;
  const char* verb;
};

const FailedAction MAKE_SETTINGS_DIRECTORY = {"設定フォルダ", "を作成できませんでした。"};
const FailedAction MAKE_PARENT_DIRECTORY = {"フォルダ", "を作成できませんでした。"};
const FailedAction CREATE_FILE = {"設定ファイル", "を作成できませんでした。"};
const FailedAction READ_FILE = {"設定ファイル", "を読み込めませんでした。"};
const FailedAction WRITE_FILE = {"設定ファイル", "に書き込めませんでした。"};

const char MOVE_OR_REMOVE[] =
    "別の場所へ移すか削除してから、klevarin をもう一度起動してください。";

// Japanese sentences that explain an errno value and say what to do, for error messages.
std::string error_reason(int error_number);

// Throws std::runtime_error: the action on the path could not be done, for the reason given.
[[noreturn]] void throw_file_error_because(const FailedAction& action, const std::string& path,
                                           const std::string& reason);

// throw_file_error_because, with the reason that error_reason gives for the errno value.
[[noreturn]] void throw_file_error(const FailedAction& action, const std::string& path,
                                   int error_number);

// The kind of file that the mode names, in Japanese.
const char* file_kind(mode_t mode);

// Throws std::runtime_error: the settings file at `path` is something of `mode` other than a
// regular file.
[[noreturn]] void fail_not_regular(const std::string& path, mode_t mode);
