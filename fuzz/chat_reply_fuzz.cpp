// Fuzz target: reading the service's replies (read_reply_fields in json_text.h,
// chat_reply_content in chat_client.h and api_error_message in request_failures.h).
//
// Input: a reply body, any bytes. Properties: the fields read by parse events are those of the
// JSON library's whole tree of the same repaired text (of an array, its first item's error only),
// and bodies past the bounds (64 levels, 100,000 values inside the outermost) or neither a JSON
// object nor an array give none; a reply gives a text in
// UTF-8 or the program's own error (a std::runtime_error whose message is a sentence ending in
// 「。」), never another exception; an error body gives a message that can be shown as it is
// and never holds the key, and reading it throws nothing but std::bad_alloc.
#include <climits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "chat_client.h"
#include "fuzz_support.h"
#include "json_text.h"
#include "request_failures.h"

namespace {

// The answer read from a successful response with this body, as where it arrives.
ServiceAnswer answer_with_body(const std::string& body) {
  HttpResponse response;
  response.received = true;
  response.status = 200;
  response.body = body;
  return read_answer(std::move(response));
}

// Seeds hold this key, so that the fuzzer starts from error messages that quote it.
const std::string KEY = "sk-proj-Fuzz_Key-0123456789";

using json = nlohmann::json;

// Whether the tree keeps within the reader's bounds; `depth` counts the value's own level.
bool is_within_bounds(const json& value, std::size_t depth, std::size_t& values) {
  if (depth > 64)
    return false;
  if (!value.is_structured())
    return true;
  for (const json& item : value) {
    if (++values > 100000 || !is_within_bounds(item, depth + 1, values))
      return false;
  }
  return true;
}

std::optional<std::string> string_at(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

ModelEntry entry_of(const json& item) {
  ModelEntry entry;
  entry.id = item["id"].get<std::string>();
  auto created = item.find("created");
  if (created != item.end() && created->is_number_unsigned())
    entry.created =
        created->get<unsigned long long>() > LLONG_MAX ? LLONG_MAX : created->get<long long>();
  else if (created != item.end() && created->is_number_integer())
    entry.created = created->get<long long>();
  entry.shutdown_date = string_at(item, "shutdown_date");
  auto aliases = item.find("aliases");
  if (aliases != item.end() && aliases->is_array()) {
    for (const json& alias : *aliases) {
      if (alias.is_string())
        entry.aliases.push_back(alias.get<std::string>());
    }
  }
  return entry;
}

// The error's fields of an object that may hold an `error`; without one, the object's own
// message, code and type.
void read_error(const json& holder, ReplyFields& fields) {
  auto error = holder.find("error");
  if (error == holder.end()) {
    fields.error_message = string_at(holder, "message");
    fields.error_code = string_at(holder, "code");
    fields.error_type = string_at(holder, "type");
    return;
  }
  if (error->is_string())
    fields.error_message = error->get<std::string>();
  if (!error->is_object())
    return;
  fields.error_message = string_at(*error, "message");
  fields.error_code = string_at(*error, "code");
  fields.error_type = string_at(*error, "type");
  auto details = error->find("details");
  if (details == error->end() || !details->is_array())
    return;
  for (const json& detail : *details) {
    if (detail.is_object() && detail.contains("reason"))
      fields.error_reason = string_at(detail, "reason");
  }
}

// The fields as the JSON library's whole tree gives them.
std::optional<ReplyFields> fields_by_tree(const std::string& body) {
  json reply = json::parse(repair_json_text(body), nullptr, false);
  std::size_t values = 0;
  if (!(reply.is_object() || reply.is_array()) || !is_within_bounds(reply, 1, values))
    return std::nullopt;
  ReplyFields fields;
  if (reply.is_array()) {
    fields.is_array = true;
    // Only an error's fields, and only when the first item holds an `error`.
    if (!reply.empty() && reply[0].is_object() && reply[0].contains("error"))
      read_error(reply[0], fields);
    return fields;
  }
  auto choices = reply.find("choices");
  if (choices != reply.end() && choices->is_array() && !choices->empty() &&
      (*choices)[0].is_object()) {
    auto message = (*choices)[0].find("message");
    if (message != (*choices)[0].end() && message->is_object())
      fields.content = string_at(*message, "content");
    auto delta = (*choices)[0].find("delta");
    if (delta != (*choices)[0].end() && delta->is_object())
      fields.delta_content = string_at(*delta, "content");
    fields.finish_reason = string_at((*choices)[0], "finish_reason");
  }
  read_error(reply, fields);
  auto data = reply.find("data");
  if (data != reply.end() && data->is_array()) {
    fields.models.emplace();
    for (const json& item : *data) {
      if (item.is_object() && string_at(item, "id"))
        fields.models->push_back(entry_of(item));
    }
  }
  return fields;
}

bool is_same_entry(const ModelEntry& a, const ModelEntry& b) {
  return a.id == b.id && a.created == b.created && a.shutdown_date == b.shutdown_date &&
         a.aliases == b.aliases;
}

void check_fields(const std::string& body, const std::optional<ReplyFields>& expected) {
  std::optional<ReplyFields> fields = read_reply_fields(body);
  if (fields.has_value() != expected.has_value())
    fuzz_fail(fields ? "a body the JSON library does not read gave fields"
                     : "a body the JSON library reads gave no fields");
  if (!fields)
    return;
  if (fields->content != expected->content || fields->delta_content != expected->delta_content ||
      fields->finish_reason != expected->finish_reason)
    fuzz_fail("the content differs from the JSON library's reading");
  if (fields->is_array != expected->is_array)
    fuzz_fail("the body's kind differs from the JSON library's reading");
  if (fields->error_message != expected->error_message ||
      fields->error_code != expected->error_code || fields->error_type != expected->error_type ||
      fields->error_reason != expected->error_reason)
    fuzz_fail("the error's fields differ from the JSON library's reading");
  if (fields->models.has_value() != expected->models.has_value() ||
      (fields->models &&
       !std::equal(fields->models->begin(), fields->models->end(), expected->models->begin(),
                   expected->models->end(), is_same_entry)))
    fuzz_fail("the model entries differ from the JSON library's reading");
}

void check_reply(const std::string& body, const std::optional<ReplyFields>& expected) {
  try {
    std::string content = chat_reply_content(answer_with_body(body), ChatClient{});
    if (!expected || !expected->content)
      fuzz_fail("a reply without a text gave one", escaped(content));
    for (const Utf8Unit& unit : utf8_units(content)) {
      if (!unit.valid)
        fuzz_fail("the reply's text is not valid UTF-8", escaped(content));
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::runtime_error& error) {
    if (expected && expected->content)
      fuzz_fail("a reply the JSON library reads was refused", escaped(error.what()));
    std::string_view message = error.what();
    if (!message.ends_with("。"))
      fuzz_fail("an unreadable reply gives an error that is not the program's own",
                escaped(message));
  } catch (...) {
    fuzz_fail_for_exception("reading a reply");
  }
}

void check_error_body(const std::string& body) {
  try {
    std::string message = api_error_message(answer_with_body(body), KEY);
    check_displayable(message, "the API's error message");
    if (message.find(KEY) != std::string::npos)
      fuzz_fail("the API's error message shows the key", escaped(message));
  } catch (const std::bad_alloc&) {
  } catch (...) {
    fuzz_fail_for_exception("reading an error body");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::optional<ReplyFields> expected;
  try {
    expected = fields_by_tree(body);
    check_fields(body, expected);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  check_reply(body, expected);
  check_error_body(body);
  return 0;
}
