// Reading the service's chat replies: the first choice's message content.
#pragma once

#include <string>

// The first choice's message content of a reply body; throws when there is none. Invalid
// UTF-8 and lone surrogate escapes in the body are read as U+FFFD. The body's memory is
// reused for the content, so a long reply is not copied.
std::string chat_reply_content(std::string body);
