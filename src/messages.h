// What every message the player reads is built from: lines joined, outside words shown on one
// 詳細 line, paths shown and quoted for a shell, and the sentences that several kinds of message
// share. Each kind of message has its own home: request_failures (requests), file_errors (files
// and settings), input_key2 (the key), model_choice (the model choice), console (the console).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Advice that several messages end with.
inline constexpr char TRY_LATER[] = "しばらくしてから klevarin をもう一度起動してください。";
// Written where no memory may be left to build a string: one constant, whole.
inline constexpr char OUT_OF_MEMORY[] =
    "メモリが足りません。\nほかのアプリを閉じるなどしてメモリを空けてから、klevarin をもう一度"
    "起動してください。";

// The lines of a message, joined with line ends.
std::string joined_lines(std::initializer_list<std::string_view> lines);

// Words from outside the program (the service's, libcurl's, a model id, a path) as one line safe
// to show: display_text, with line ends and tabs as spaces, stripped.
std::string shown_line(std::string_view text);

// A path as messages show it, in 「」 (shown_line).
std::string quoted_path(std::string_view path);

// A path as one word of a shell command that the player may copy: single-quoted where it holds
// anything but ASCII letters, digits and / . _ - (shown_line first).
std::string shell_word(std::string_view path);

// The message, then the outside words (shown_line) last, on a line of their own as
// 「詳細: …」; the message alone when there are none.
std::string with_detail(std::string message, std::string_view detail);
