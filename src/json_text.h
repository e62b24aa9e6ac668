// JSON text from the service: the repair of broken characters, and the few fields of a reply
// body that the program uses, read without building the body's tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// JSON text made acceptable to a strict parser where only its characters were at fault: each
// invalid UTF-8 sequence becomes U+FFFD, and so does each \u escape of a surrogate without its
// partner (a lone \ud800, say). Servers emit both when they cut text at a token boundary.
std::string repair_json_text(std::string_view text);

// An entry of a model list's `data` array.
struct ModelEntry {
  std::string id;
  long long created = 0;  // 0 when not an integer; LLONG_MAX for larger ones
  std::optional<std::string> shutdown_date;
  // Other ids the list gives for the same model (Mistral's `aliases`: mistral-large-latest for
  // mistral-large-2411), the strings of that array.
  std::vector<std::string> aliases;
};

// What the program uses of a reply body (a chat reply, an error body or a model list). A key
// given twice counts by its last value, as in a tree read from the same text.
struct ReplyFields {
  std::optional<std::string> content;        // choices[0].message.content
  std::optional<std::string> delta_content;  // choices[0].delta.content, of a streamed chunk
  std::optional<std::string> finish_reason;  // choices[0].finish_reason, when a string
  // error.message, or error itself; without an `error`, a top-level message (Mistral's)
  std::optional<std::string> error_message;
  // error.code; without an `error`, a top-level code (Mistral's, an error event's)
  std::optional<std::string> error_code;
  // error.type; without an `error`, a top-level type (Mistral's)
  std::optional<std::string> error_type;
  std::optional<std::string> error_reason;  // a reason of error.details[] (Google's)
  // data, when it is an array: its entries that are objects with a string id, in order.
  std::optional<std::vector<ModelEntry>> models;
  // The body is an array (Gemini's error bodies): only its first item's `error` is read.
  bool is_array = false;
};

// The fields of a body read as repair_json_text would leave it, each kept only when it is a
// string (`created` a number). Nullopt when the body is neither a JSON object nor an array, or
// nests deeper than 64 or holds more than 100,000 values besides the outermost: no real reply
// comes near either, and whatever the body's shape, reading it takes little memory beyond the
// fields kept.
std::optional<ReplyFields> read_reply_fields(std::string_view body);

// The entries of a model-list body; nullopt when it has no `data` array (see read_reply_fields).
std::optional<std::vector<ModelEntry>> read_model_list(std::string_view body);
