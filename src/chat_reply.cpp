// Reading a chat reply: the first choice's message content, or the message for a reply without.
#include "chat_reply.h"

#include <optional>
#include <stdexcept>

#include "chat_errors.h"
#include "json_text.h"

std::string chat_reply_content(std::string_view body) {
  std::optional<ReplyFields> fields = read_reply_fields(body);
  if (!fields)
    throw std::runtime_error(unreadable_reply_message());
  if (!fields->content)
    throw std::runtime_error(reply_without_text_message());
  return std::move(*fields->content);
}
