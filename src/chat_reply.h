// Reading the service's chat replies: the first choice's message content.
#pragma once

#include <string>
#include <string_view>

// The first choice's message content of a reply body; throws when there is none. Invalid
// UTF-8 and lone surrogate escapes in the body are read as U+FFFD.
std::string chat_reply_content(std::string_view body);
