// Line editing for the quiz prompts on a terminal (libedit), with an in-memory history of this
// run.
#include "line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

const char* const PROGRAM_NAME = "klevarin";
const int HISTORY_SIZE = 1000;
const wchar_t ESCAPE = L'\033';
// libedit copies a word of a settings line into a buffer of 1024 characters on its stack, and
// a longer one (a key sequence in a bind line) overruns it and kills the program.
const std::size_t MAX_EDITRC_LINE = 1000;

// The key sequences the editor acts on, as terminals send them: cursor keys in their normal
// (CSI) and keypad (SS3) forms, and the Home, End and Delete forms of xterm, the Linux console
// and rxvt. Every other CSI or SS3 sequence (F5, Insert, Page Up, ...) is dropped before the
// editor sees it: the editor would take its first bytes as an unknown sequence and insert the
// rest ("~").
struct KeySequence {
  const char* keys;
  const char* command;
};
const KeySequence KEY_SEQUENCES[] = {
    {"\033[A", "ed-prev-history"},      {"\033OA", "ed-prev-history"},
    {"\033[B", "ed-next-history"},      {"\033OB", "ed-next-history"},
    {"\033[C", "ed-next-char"},         {"\033OC", "ed-next-char"},
    {"\033[D", "ed-prev-char"},         {"\033OD", "ed-prev-char"},
    {"\033[H", "ed-move-to-beg"},       {"\033OH", "ed-move-to-beg"},
    {"\033[1~", "ed-move-to-beg"},      {"\033[7~", "ed-move-to-beg"},
    {"\033[F", "ed-move-to-end"},       {"\033OF", "ed-move-to-end"},
    {"\033[4~", "ed-move-to-end"},      {"\033[8~", "ed-move-to-end"},
    {"\033[3~", "ed-delete-next-char"}, {"\033[1;5C", "em-next-word"},
    {"\033[1;5D", "ed-prev-word"},
};

EditLine* editor = nullptr;
History* history_list = nullptr;
std::string prompt_text;
EditorInput editor_input = nullptr;
std::mbstate_t decode_state{};
// Characters of a key sequence read ahead, handed to the editor before any new input.
std::wstring pending_keys;
// Whether the editor has shown the prompt of this read. An editor that could not set up the
// terminal when it was made (a failed isatty or tcgetattr) reads lines without showing the
// prompt or what is typed, and says nothing: it asks for input before the prompt.
bool prompt_shown = false;

// Wide characters are only edited whole in a UTF-8 locale. The program always speaks UTF-8,
// so fall back to C.UTF-8 when the environment names another code set or none.
void use_utf8_locale() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The home folder that ~/.editrc is read from; empty for none.
std::string& editor_home_folder() {
  static std::string home;
  return home;
}

// The file libedit reads its settings from: $EDITRC, else ~/.editrc; empty for none.
std::string editrc_path() {
  if (const char* named = std::getenv("EDITRC"))
    return named;
  const std::string& home = editor_home_folder();
  if (home.empty())
    return "";
  return (home == "/" ? "" : home) + "/.editrc";
}

// Whether the settings file is one that the editor may read: a regular file (a FIFO would hang,
// a device never end, a folder fail) whose lines are all short. Opened without blocking and
// checked with fstat before a byte is read; counted as it is read, so that a file of one
// endless line takes no memory.
bool is_usable_editrc(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat info;
  bool is_usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[4096];
  std::size_t length = 0;
  while (is_usable) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      is_usable = got == 0;
      break;
    }
    for (ssize_t i = 0; i < got && is_usable; ++i) {
      length = buffer[i] == '\n' ? 0 : length + 1;
      is_usable = length <= MAX_EDITRC_LINE;
    }
  }
  close(fd);
  return is_usable;
}

// The terminal after the editor was asked to set it up: out of canonical mode only when that
// worked. The editor says nothing when it fails, and would then read without showing the
// prompt or what is typed.
bool is_set_up_for_editing() {
  struct termios now;
  return tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ICANON) == 0;
}

ssize_t discard_message(void*, const char*, std::size_t size) {
  return static_cast<ssize_t>(size);
}

char* show_prompt(EditLine*) {
  prompt_shown = true;
  return prompt_text.data();
}

// The next character of input, decoded from UTF-8 (an invalid byte is dropped); WEOF at end of
// input. A continue after a stop, or a resize, is dealt with here, between keys.
std::wint_t next_character(EditLine* el) {
  for (;;) {
    int input = editor_input();
    if (input == EDITOR_INPUT_ENDED)
      return WEOF;
    if (input == EDITOR_INPUT_RESIZED) {
      el_resize(el);
      continue;
    }
    if (input == EDITOR_INPUT_RESUMED) {
      // The shell wrote on the screen while the program was stopped.
      el_set(el, EL_REFRESH);
      continue;
    }
    char byte = static_cast<char>(input);
    wchar_t character;
    bool inside_character = !std::mbsinit(&decode_state);
    std::size_t length = std::mbrtowc(&character, &byte, 1, &decode_state);
    if (length == static_cast<std::size_t>(-1) && inside_character) {
      // The byte cut a character short: only that character's bytes are lost, the byte
      // itself begins the next one.
      decode_state = std::mbstate_t{};
      length = std::mbrtowc(&character, &byte, 1, &decode_state);
    }
    if (length == static_cast<std::size_t>(-2))
      continue;
    if (length == static_cast<std::size_t>(-1)) {
      decode_state = std::mbstate_t{};
      continue;
    }
    return static_cast<std::wint_t>(character);
  }
}

// What follows an ESC: a whole CSI (ESC [ parameters final) or SS3 (ESC O final) sequence,
// or the one key of a Meta combination, which the editor binds itself. Repeated ESCs count
// as one (some terminals send Alt+arrow as ESC ESC [ C).
std::wstring read_after_escape(EditLine* el) {
  std::wstring keys(1, ESCAPE);
  std::wint_t c;
  do {
    c = next_character(el);
  } while (c == static_cast<std::wint_t>(ESCAPE));
  if (c == WEOF)
    return keys;
  keys += static_cast<wchar_t>(c);
  if (c == L'O') {
    c = next_character(el);
    if (c != WEOF)
      keys += static_cast<wchar_t>(c);
  } else if (c == L'[') {
    // Parameter and intermediate bytes (0x20 to 0x3F) up to the final byte.
    do {
      c = next_character(el);
      if (c != WEOF)
        keys += static_cast<wchar_t>(c);
    } while (c != WEOF && c >= 0x20 && c <= 0x3F);
  }
  return keys;
}

bool is_bound_sequence(const std::wstring& keys) {
  for (const KeySequence& bound : KEY_SEQUENCES) {
    std::size_t length = std::strlen(bound.keys);
    if (keys.size() != length)
      continue;
    std::size_t i = 0;
    while (i < length && keys[i] == static_cast<wchar_t>(bound.keys[i]))
      ++i;
    if (i == length)
      return true;
  }
  return false;
}

// The editor's own reader (EL_GETCFN), so that it never reads the terminal itself: input
// comes from the caller's buffer, which waits on a non-blocking descriptor and keeps what
// was read ahead. Returns 1 with a character, 0 at end of input.
int read_character(EditLine* el, wchar_t* out) {
  if (!prompt_shown)
    return 0;
  for (;;) {
    if (!pending_keys.empty()) {
      *out = pending_keys.front();
      pending_keys.erase(0, 1);
      return 1;
    }
    std::wint_t c = next_character(el);
    if (c == WEOF)
      return 0;
    if (c != static_cast<std::wint_t>(ESCAPE)) {
      *out = static_cast<wchar_t>(c);
      return 1;
    }
    std::wstring keys = read_after_escape(el);
    bool is_sequence = keys.size() > 2 && (keys[1] == L'[' || keys[1] == L'O');
    if (is_sequence && !is_bound_sequence(keys))
      continue;
    *out = keys[0];
    pending_keys.assign(keys, 1);
    return 1;
  }
}

EditLine* line_editor() {
  if (editor != nullptr)
    return editor;
  use_utf8_locale();
  // With a TERM that has no terminfo entry (xterm-kitty, foot, ... over ssh) libedit writes
  // "No entry for terminal type" to its message stream and goes on with dumb settings, which
  // edit well enough; its other messages are about its own bindings. None is for the player,
  // so the stream goes nowhere.
  FILE* messages = fopencookie(nullptr, "w", {nullptr, discard_message, nullptr, nullptr});
  editor = el_init(PROGRAM_NAME, stdin, stdout, messages != nullptr ? messages : stderr);
  el_set(editor, EL_EDITOR, "emacs");
  // libedit's own signal handling passes each signal on to the whole process group
  // (kill(0, ...)), which would also end the shell or script that started the program. The
  // console puts the terminal back and stops or dies on its own.
  el_set(editor, EL_SIGNAL, 0);
  el_set(editor, EL_GETCFN, read_character);
  el_set(editor, EL_PROMPT, show_prompt);
  // The history outlives an editor made anew.
  if (history_list == nullptr) {
    history_list = history_init();
    HistEvent event;
    history(history_list, &event, H_SETSIZE, HISTORY_SIZE);
  }
  el_set(editor, EL_HIST, history, history_list);
  for (const KeySequence& bound : KEY_SEQUENCES)
    el_set(editor, EL_BIND, bound.keys, bound.command, nullptr);
  // TAB inserts nothing: an answer is never completed from file names or anything else.
  el_set(editor, EL_BIND, "^I", "ed-ignore", nullptr);
  // The player's own ~/.editrc (vi mode, say), as libedit programs read it; a file with a
  // line that libedit cannot take is left out whole, and the editor keeps its defaults.
  std::string editrc = editrc_path();
  if (!editrc.empty() && is_usable_editrc(editrc))
    el_source(editor, editrc.c_str());
  // Bound after the player's settings, which may switch to vi mode: there `v` would start an
  // external editor, which inherits the environment and with it the key. The prompts need none.
  el_set(editor, EL_BIND, "-a", "v", "ed-ignore", nullptr);
  return editor;
}

}  // namespace

void set_editor_home_folder(std::string home) {
  editor_home_folder() = std::move(home);
}

bool read_edited_line(std::string_view prompt, EditorInput input,
                      std::optional<std::string>& line) {
  line.reset();
  EditLine* el = line_editor();
  prompt_text = prompt;
  editor_input = input;
  // The terminal leaves canonical mode before the prompt shows, so that a key pressed as soon
  // as the prompt appears (Ctrl-D above all) reaches the editor, not the terminal's own line
  // editing.
  el_set(el, EL_PREP_TERM, 1);
  if (!is_set_up_for_editing()) {
    el_set(el, EL_PREP_TERM, 0);
    return false;
  }
  prompt_shown = false;
  int count = 0;
  const char* raw = el_gets(el, &count);
  el_set(el, EL_PREP_TERM, 0);
  // libedit writes through stdio; what it wrote must be out before the console writes again.
  std::fflush(stdout);
  if (!prompt_shown) {
    // Made anew for the next prompt, when the terminal may work again.
    el_end(el);
    editor = nullptr;
    return false;
  }
  if (raw == nullptr || count <= 0)
    return true;
  line = raw;
  if (!line->empty() && line->back() == '\n')
    line->pop_back();
  if (!line->empty()) {
    HistEvent event;
    history(history_list, &event, H_ENTER, line->c_str());
  }
  return true;
}
