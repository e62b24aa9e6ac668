// Fuzz target: reading the service's replies (chat_reply_content in chat_reply.h and
// api_error_message in chat_errors.h).
//
// Input: a reply body, any bytes. Properties: a reply gives a text in UTF-8 or the program's
// own error (a std::runtime_error whose message is a sentence ending in 「。」), never another
// exception; a reply that the JSON library reads whole (after the same repair) gives the same
// text as the library's tree, so the reader that skips the tree for long strings agrees with
// it; an error body gives a message that can be shown as it is and never holds the key,
// and reading it throws nothing but std::bad_alloc.
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "chat_errors.h"
#include "chat_reply.h"
#include "fuzz_support.h"
#include "json_text.h"

namespace {

// Seeds hold this key, so that the fuzzer starts from error messages that quote it.
const std::string KEY = "sk-proj-Fuzz_Key-0123456789";

// The first choice's text as the JSON library's whole tree gives it, when the body is one the
// program reads at all.
std::optional<std::string> content_by_tree(const std::string& body) {
  if (!is_json_tree_small(body))
    return std::nullopt;
  nlohmann::json reply = nlohmann::json::parse(repair_json_text(body), nullptr, false);
  if (reply.is_discarded() || !reply.is_object())
    return std::nullopt;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty())
    return std::nullopt;
  const nlohmann::json& first = (*choices)[0];
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object())
    return std::nullopt;
  const nlohmann::json& message = first["message"];
  if (!message.contains("content") || !message["content"].is_string())
    return std::nullopt;
  return message["content"].get<std::string>();
}

void check_reply(const std::string& body) {
  std::optional<std::string> expected;
  try {
    expected = content_by_tree(body);
  } catch (const std::bad_alloc&) {
    return;
  }
  try {
    std::string content = chat_reply_content(body);
    if (expected && content != *expected) {
      fuzz_fail("the reply's text differs from the JSON library's reading", escaped(content));
    }
    if (!expected) {
      fuzz_fail("a reply the JSON library cannot read gave a text", escaped(content));
    }
    for (const Utf8Unit& unit : utf8_units(content)) {
      if (!unit.valid) {
        fuzz_fail("the reply's text is not valid UTF-8", escaped(content));
      }
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::runtime_error& error) {
    if (expected) {
      fuzz_fail("a reply the JSON library reads was refused", escaped(error.what()));
    }
    std::string_view message = error.what();
    if (!message.ends_with("。")) {
      fuzz_fail("an unreadable reply gives an error that is not the program's own",
                escaped(message));
    }
  } catch (...) {
    fuzz_fail_for_exception("reading a reply");
  }
}

void check_error_body(const std::string& body) {
  try {
    std::string message = api_error_message(body, KEY);
    check_displayable(message, "the API's error message");
    if (message.find(KEY) != std::string::npos) {
      fuzz_fail("the API's error message shows the key", escaped(message));
    }
  } catch (const std::bad_alloc&) {
  } catch (...) {
    fuzz_fail_for_exception("reading an error body");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  check_reply(body);
  check_error_body(body);
  return 0;
}
