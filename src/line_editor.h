// Line editing for the quiz prompts on a terminal, with an in-memory history of this run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// What an EditorInput gives besides a byte (0 to 255).
enum : int {
  EDITOR_INPUT_ENDED = -1,
  // The program was stopped and has continued: the line is drawn again.
  EDITOR_INPUT_RESUMED = -2,
  // The terminal changed its size.
  EDITOR_INPUT_RESIZED = -3,
};

// The editor's source of input bytes. It waits for input; the editor never reads the
// terminal itself, so bytes read ahead stay with the caller for the next prompt.
using EditorInput = int (*)();

// The home folder from the start-up's facts, where the editor's settings (~/.editrc) are read
// when EDITRC names no file; until it is set, none are read from there.
void set_editor_home_folder(std::string home);

// Shows the prompt and reads one edited line from the terminal into `line`; nothing at end of
// input. Non-empty lines are added to the history. TAB and key sequences that the editor does
// not bind insert nothing, and no key starts an external editor. Signals are left to the
// caller: the editor installs no handlers. False, with nothing shown or read, when the
// terminal could not be set up for editing: the caller reads the line without the editor.
bool read_edited_line(std::string_view prompt, EditorInput input, std::optional<std::string>& line);
