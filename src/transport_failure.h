// Why a request got no response, told to the player: one Japanese message for each kind of
// transport failure, with advice.
#pragma once

#include <string>
#include <string_view>

#include "http_client.h"

// A Japanese explanation of why a request got no response, in short lines: what happened, what
// to do, and libcurl's own wording, when kept, last as 「詳細: …」. The key is hidden wherever
// it stands in what is shown (a host, an address, the detail). Where the program goes on after
// the message (the key check, whose prompt follows), it advises entering the key again later
// rather than starting the program again.
std::string transport_failure_message(const HttpResponse& response, std::string_view api_key,
                                      bool is_program_ending = true);
