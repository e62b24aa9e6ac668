// Reading a chat reply: the first choice's message content, found without building the reply's
// tree, long strings decoded in place.
#include "chat_reply.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "chat_errors.h"
#include "json_text.h"

namespace {

// Strings of a reply at least this long (quotes included) are read by the program's own
// decoder rather than by the parser, which would hold two growing copies of each.
const std::size_t LONG_STRING_SIZE = 4096;

// A reader of a reply's parse events that keeps choices[0].message.content. A key given twice
// counts by its last value, as in a tree read from the same text. `ordinal` counts strings
// (keys included) in the order of the text.
struct ReplyContentReader {
  using json = nlohmann::json;

  // An open object or array: its place on the path to the content (0 the reply, 1 choices, 2
  // the first choice, 3 its message), or -1 off the path.
  struct Container {
    int level;
    bool is_array;
    std::size_t values;  // values seen (arrays)
    bool key_on_path;    // the current key leads on along the path (objects)
  };
  std::vector<Container> open;
  bool is_object_reply = false;
  std::size_t ordinal = 0;
  bool found = false;
  std::size_t found_ordinal = 0;
  std::string content;

  // The path level of a value that begins now: 0 to 4, or -1.
  int next_level() const {
    if (open.empty())
      return 0;
    const Container& parent = open.back();
    if (parent.level < 0)
      return -1;
    if (parent.is_array)
      return parent.values == 0 ? parent.level + 1 : -1;
    return parent.key_on_path ? parent.level + 1 : -1;
  }
  void value_done() {
    if (!open.empty()) {
      ++open.back().values;
      open.back().key_on_path = false;
    }
  }
  bool scalar() {
    value_done();
    return true;
  }
  bool start(bool is_array) {
    int level = next_level();
    if (open.empty())
      is_object_reply = !is_array;
    // Objects stand at levels 0, 2 and 3; the array of choices at level 1.
    if (level > 3 || (level >= 0 && is_array != (level == 1)))
      level = -1;
    open.push_back({level, is_array, 0, false});
    return true;
  }
  bool end() {
    open.pop_back();
    value_done();
    return true;
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& value) {
    if (next_level() == 4) {
      found = true;
      found_ordinal = ordinal;
      content = std::move(value);
    }
    ++ordinal;
    return scalar();
  }
  bool key(json::string_t& name) {
    ++ordinal;
    Container& object = open.back();
    const char* const PATH_KEYS[] = {"choices", nullptr, "message", "content"};
    object.key_on_path =
        object.level >= 0 && PATH_KEYS[object.level] != nullptr && name == PATH_KEYS[object.level];
    // A later value of a key on the path replaces whatever the earlier one held.
    if (object.key_on_path)
      found = false;
    return true;
  }
  bool start_object(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool start_array(std::size_t) { return start(true); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

std::string chat_reply_content(std::string body) {
  if (!is_json_tree_small(body))
    throw std::runtime_error(unreadable_reply_message());
  if (needs_json_repair(body))
    body = repair_json_text(body);
  std::string shortened;
  std::vector<JsonStringPlace> long_strings;
  ReplyContentReader reader;
  if (!shorten_json_strings(body, LONG_STRING_SIZE, shortened, long_strings) ||
      !nlohmann::json::sax_parse(shortened, &reader) || !reader.is_object_reply)
    throw std::runtime_error(unreadable_reply_message());
  if (!reader.found)
    throw std::runtime_error(reply_without_text_message());
  for (const JsonStringPlace& place : long_strings) {
    if (place.ordinal == reader.found_ordinal) {
      decode_json_string_in_place(body, place.begin, place.end);
      return body;
    }
  }
  return std::move(reader.content);
}
