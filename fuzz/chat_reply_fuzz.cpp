// Fuzz target: reading the service's replies (chat_reply_content and api_error_message in
// chat_client.h).
//
// Input: a reply body, any bytes. Properties: a reply gives a text in UTF-8 or the program's
// own error (a std::runtime_error whose message is a sentence ending in 「。」), never another
// exception; an error body gives a message that can be shown as it is and never holds the key,
// and reading it throws nothing but std::bad_alloc.
#include <new>
#include <stdexcept>

#include "chat_errors.h"
#include "chat_reply.h"
#include "fuzz_support.h"

namespace {

// Seeds hold this key, so that the fuzzer starts from error messages that quote it.
const std::string KEY = "sk-proj-Fuzz_Key-0123456789";

void check_reply(const std::string& body) {
  try {
    std::string content = chat_reply_content(body);
    for (const Utf8Unit& unit : utf8_units(content)) {
      if (!unit.valid) {
        fuzz_fail("the reply's text is not valid UTF-8", escaped(content));
      }
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::runtime_error& error) {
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
