// JSON text from the service: repair of broken characters, and the reply fields read by events.
#include "json_text.h"

#include <climits>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>

#include "text.h"

namespace {

// The value of the four hex digits of a \u escape at text[pos] ("\uXXXX"), or -1.
long escape_value_at(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u')
    return -1;
  long value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    char digit = text[i];
    int nibble = 0;
    if (digit >= '0' && digit <= '9')
      nibble = digit - '0';
    else if (digit >= 'a' && digit <= 'f')
      nibble = digit - 'a' + 10;
    else if (digit >= 'A' && digit <= 'F')
      nibble = digit - 'A' + 10;
    else
      return -1;
    value = value * 16 + nibble;
  }
  return value;
}

bool is_high_surrogate(long value) {
  return value >= 0xD800 && value <= 0xDBFF;
}
bool is_low_surrogate(long value) {
  return value >= 0xDC00 && value <= 0xDFFF;
}

// One step of the repair: the piece of repaired text that stands for the text at `pos` (never
// empty), and where the next step begins.
struct RepairStep {
  std::string_view piece;
  std::size_t next;
};

RepairStep repair_step(std::string_view text, std::size_t pos) {
  // Escapes are read wherever a backslash stands, without tracking strings: outside a string
  // a backslash makes the text invalid whatever follows it.
  if (text[pos] == '\\') {
    long value = escape_value_at(text, pos);
    if (is_high_surrogate(value) && is_low_surrogate(escape_value_at(text, pos + 6)))
      return {text.substr(pos, 12), pos + 12};
    if (is_high_surrogate(value) || is_low_surrogate(value))
      return {"\\ufffd", pos + 6};
    // An escaped backslash: what follows it is not an escape.
    std::size_t length = pos + 1 < text.size() && text[pos + 1] == '\\' ? 2 : 1;
    return {text.substr(pos, length), pos + length};
  }
  Utf8Char c = decode_at(text, pos);
  return {c.valid ? text.substr(pos, c.length) : std::string_view(REPLACEMENT_CHARACTER),
          pos + c.length};
}

// The end (after the closing quote) of the string that opens at text[begin]; npos when the
// parser would refuse it once repaired: for a raw control character, an escape it does not
// know, or no closing quote.
std::size_t json_string_end(std::string_view text, std::size_t begin) {
  const std::string_view SHORT_ESCAPES = "\"\\/bfnrt";
  for (std::size_t pos = begin + 1; pos < text.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '"')
      return pos + 1;
    if (c < 0x20)
      return std::string_view::npos;
    if (c != '\\')
      continue;
    if (escape_value_at(text, pos) >= 0)
      pos += 5;
    else if (pos + 1 < text.size() && SHORT_ESCAPES.find(text[pos + 1]) != std::string_view::npos)
      ++pos;
    else
      return std::string_view::npos;
  }
  return std::string_view::npos;
}

// The bytes of repair_json_text(text), one at a time, for the parser to read without a repaired
// copy (which takes three times the text's size where every byte is invalid). The bytes end
// just after the opening quote of a string that the parser would refuse, so that it stops at
// once: refusing the string itself, it would copy the string several times over into its
// message. A lone quote at the end is refused wherever it stands, even after a whole value.
struct RepairedJsonIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  std::string_view text;
  std::size_t next;            // where the step after `piece` begins
  std::string_view piece;      // what is left of the current step's piece
  std::size_t string_end = 0;  // the end of the last string begun

  RepairedJsonIterator(std::string_view text, std::size_t pos) : text(text), next(pos) {
    take_step();
  }
  void take_step() {
    if (!piece.empty() || next >= text.size())
      return;
    if (text[next] == '"' && next >= string_end) {
      string_end = json_string_end(text, next);
      if (string_end == std::string_view::npos) {
        piece = text.substr(next, 1);
        next = text.size();
        return;
      }
    }
    RepairStep step = repair_step(text, next);
    piece = step.piece;
    next = step.next;
  }
  const char& operator*() const { return piece.front(); }
  RepairedJsonIterator& operator++() {
    piece.remove_prefix(1);
    take_step();
    return *this;
  }
  bool operator==(const RepairedJsonIterator& other) const {
    return next == other.next && piece.size() == other.piece.size();
  }
};

}  // namespace

std::string repair_json_text(std::string_view text) {
  std::string repaired;
  for (std::size_t pos = 0; pos < text.size();) {
    RepairStep step = repair_step(text, pos);
    repaired += step.piece;
    pos = step.next;
  }
  return repaired;
}

namespace {

const std::size_t MAX_JSON_DEPTH = 64;
const std::size_t MAX_JSON_VALUES = 100000;

}  // namespace

namespace {

// Where a value stands on the paths to the kept fields; `none` off them.
enum class Slot {
  none,
  top,
  top_array,
  first_item,
  top_message,
  top_type,
  top_code,
  choices,
  first_choice,
  message,
  content,
  delta,
  delta_content,
  finish_reason,
  error,
  error_message,
  error_code,
  error_type,
  details,
  detail,
  detail_reason,
  data,
  model,
  model_id,
  created,
  shutdown_date,
  aliases,
  alias,
};

// The keys on the paths: in an object at `parent`, the value of `key` stands at `slot`.
struct PathKey {
  Slot parent;
  std::string_view key;
  Slot slot;
};
const PathKey PATH_KEYS[] = {
    {Slot::top, "choices", Slot::choices},
    {Slot::first_choice, "message", Slot::message},
    {Slot::message, "content", Slot::content},
    {Slot::first_choice, "delta", Slot::delta},
    {Slot::delta, "content", Slot::delta_content},
    {Slot::first_choice, "finish_reason", Slot::finish_reason},
    {Slot::top, "error", Slot::error},
    {Slot::first_item, "error", Slot::error},
    {Slot::top, "message", Slot::top_message},
    {Slot::top, "type", Slot::top_type},
    {Slot::top, "code", Slot::top_code},
    {Slot::error, "details", Slot::details},
    {Slot::detail, "reason", Slot::detail_reason},
    {Slot::error, "message", Slot::error_message},
    {Slot::error, "code", Slot::error_code},
    {Slot::error, "type", Slot::error_type},
    {Slot::top, "data", Slot::data},
    {Slot::model, "id", Slot::model_id},
    {Slot::model, "created", Slot::created},
    {Slot::model, "shutdown_date", Slot::shutdown_date},
    {Slot::model, "aliases", Slot::aliases},
};

// A container's slot, given where it stands and whether it is an array; `none` for a container
// of the wrong kind.
Slot container_slot(Slot slot, bool is_array) {
  switch (slot) {
    case Slot::top:
      return is_array ? Slot::top_array : slot;
    case Slot::choices:
    case Slot::data:
    case Slot::aliases:
    case Slot::details:
      return is_array ? slot : Slot::none;
    case Slot::first_item:
    case Slot::detail:
    case Slot::first_choice:
    case Slot::message:
    case Slot::delta:
    case Slot::error:
    case Slot::model:
      return is_array ? Slot::none : slot;
    default:
      return Slot::none;
  }
}

// A handler of the parser's events that keeps the fields of ReplyFields and nothing else, and
// stops the parse when the body passes its bounds.
struct FieldReader {
  using json = nlohmann::json;

  struct Container {
    Slot slot;
    bool is_array;
    std::size_t items;  // values in it so far
    Slot next;          // objects: where the value after the last key stands
  };
  std::vector<Container> open;
  std::size_t values = 0;
  bool is_object = false;
  ReplyFields fields;
  // A top-level message, type and code, the error's when there is no `error` (Mistral's bodies,
  // and an error event's in a stream).
  std::optional<std::string> top_message;
  std::optional<std::string> top_type;
  std::optional<std::string> top_code;
  bool has_error = false;  // the body's object has an `error`, of whatever kind
  ModelEntry model;        // the model entry being read
  std::optional<std::string> model_id;

  // Where the value that begins now stands; false when it passes the bound on values.
  bool begin_value(Slot& slot) {
    slot = Slot::none;
    if (open.empty()) {
      slot = Slot::top;
      return true;
    }
    const Container& parent = open.back();
    if (!parent.is_array)
      slot = parent.next;
    else if (parent.slot == Slot::choices && parent.items == 0)
      slot = Slot::first_choice;
    else if (parent.slot == Slot::data)
      slot = Slot::model;
    else if (parent.slot == Slot::aliases)
      slot = Slot::alias;
    else if (parent.slot == Slot::top_array && parent.items == 0)
      slot = Slot::first_item;
    else if (parent.slot == Slot::details)
      slot = Slot::detail;
    return ++values <= MAX_JSON_VALUES;
  }
  void end_value() {
    if (!open.empty()) {
      ++open.back().items;
      open.back().next = Slot::none;
    }
  }
  // Where a string at the slot is kept, if anywhere.
  std::optional<std::string>* string_field(Slot slot) {
    switch (slot) {
      case Slot::content:
        return &fields.content;
      case Slot::delta_content:
        return &fields.delta_content;
      case Slot::finish_reason:
        return &fields.finish_reason;
      case Slot::error:
      case Slot::error_message:
        return &fields.error_message;
      case Slot::error_code:
        return &fields.error_code;
      case Slot::error_type:
        return &fields.error_type;
      case Slot::detail_reason:
        return &fields.error_reason;
      case Slot::top_message:
        return &top_message;
      case Slot::top_type:
        return &top_type;
      case Slot::top_code:
        return &top_code;
      case Slot::model_id:
        return &model_id;
      case Slot::shutdown_date:
        return &model.shutdown_date;
      default:
        return nullptr;
    }
  }
  // Drops what an earlier value at the slot left, which a later one replaces.
  void forget(Slot slot) {
    if (slot == Slot::choices || slot == Slot::message)
      fields.content.reset();
    if (slot == Slot::choices || slot == Slot::delta)
      fields.delta_content.reset();
    if (slot == Slot::choices)
      fields.finish_reason.reset();
    if (slot == Slot::error) {
      fields.error_code.reset();
      fields.error_type.reset();
      fields.error_reason.reset();
    }
    if (slot == Slot::data)
      fields.models.reset();
    if (slot == Slot::created)
      model.created = 0;
    if (slot == Slot::aliases)
      model.aliases.clear();
    if (slot == Slot::details)
      fields.error_reason.reset();
    if (std::optional<std::string>* field = string_field(slot))
      field->reset();
  }

  bool scalar() {
    Slot slot;
    if (!begin_value(slot))
      return false;
    end_value();
    return true;
  }
  bool number(long long n) {
    Slot slot;
    if (!begin_value(slot))
      return false;
    if (slot == Slot::created)
      model.created = n;
    end_value();
    return true;
  }
  bool start(bool is_array) {
    Slot slot;
    if (!begin_value(slot) || open.size() >= MAX_JSON_DEPTH)
      return false;
    slot = container_slot(slot, is_array);
    is_object = is_object || slot == Slot::top;
    fields.is_array = fields.is_array || slot == Slot::top_array;
    if (slot == Slot::data)
      fields.models.emplace();
    if (slot == Slot::model) {
      model = ModelEntry();
      model_id.reset();
    }
    open.push_back({slot, is_array, 0, Slot::none});
    return true;
  }
  bool end() {
    if (open.back().slot == Slot::model && model_id) {
      model.id = std::move(*model_id);
      fields.models->push_back(std::move(model));
    }
    open.pop_back();
    end_value();
    return true;
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t n) { return number(n); }
  bool number_unsigned(json::number_unsigned_t n) {
    return number(n > LLONG_MAX ? LLONG_MAX : static_cast<long long>(n));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& value) {
    Slot slot;
    if (!begin_value(slot))
      return false;
    if (std::optional<std::string>* field = string_field(slot))
      *field = std::move(value);
    else if (slot == Slot::alias)
      model.aliases.push_back(std::move(value));
    end_value();
    return true;
  }
  bool key(json::string_t& name) {
    Container& object = open.back();
    object.next = Slot::none;
    for (const PathKey& path_key : PATH_KEYS) {
      if (path_key.parent == object.slot && path_key.key == name)
        object.next = path_key.slot;
    }
    forget(object.next);
    has_error = has_error || object.next == Slot::error;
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

std::optional<ReplyFields> read_reply_fields(std::string_view body) {
  FieldReader reader;
  if (!nlohmann::json::sax_parse(RepairedJsonIterator(body, 0),
                                 RepairedJsonIterator(body, body.size()), &reader) ||
      (!reader.is_object && !reader.fields.is_array))
    return std::nullopt;
  if (!reader.has_error) {
    reader.fields.error_message = std::move(reader.top_message);
    reader.fields.error_type = std::move(reader.top_type);
    reader.fields.error_code = std::move(reader.top_code);
  }
  return std::move(reader.fields);
}

std::optional<std::vector<ModelEntry>> read_model_list(std::string_view body) {
  std::optional<ReplyFields> fields = read_reply_fields(body);
  if (!fields || fields->is_array)
    return std::nullopt;
  return std::move(fields->models);
}
