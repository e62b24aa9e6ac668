// Reading a chat reply: the first choice's message content, or the message for a reply without.
#include "chat_reply.h"

#include <optional>
#include <stdexcept>

#include "chat_errors.h"
#include "json_text.h"

std::string chat_reply_content(std::string_view body) {
  std::optional<ReplyFields> fields = read_reply_fields(body);
  if (!fields)
    throw std::runtime_error("OpenAI API が想定外の形式で応答したため、読み取れませんでした。" +
                             unusable_reply_advice());
  if (!fields->content)
    throw std::runtime_error("OpenAI API の応答に、表示できる文章が含まれていませんでした。" +
                             unusable_reply_advice());
  return std::move(*fields->content);
}
