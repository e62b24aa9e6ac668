// Why a request got no response, told to the player: one Japanese message for each kind of
// transport failure, with advice.
#pragma once

#include <string>
#include <string_view>

#include "http_client.h"

// Advice for a failing server on this machine (see is_service_on_this_machine): look at it,
// then start the program again.
extern const char LOOK_AT_THE_SERVER[];
extern const char AFTER_LOOKING[];

// A Japanese explanation of why a request got no response, in short lines: what happened, what
// to do, and libcurl's own wording, when kept, last as 「詳細: …」. The key is hidden wherever
// it stands in what is shown (a host, an address, the detail). Where the program goes on after
// the message (the key check, whose prompt follows), it advises entering the key again later
// rather than starting the program again. A server on this machine that cannot be reached, drops
// the connection or does not answer in time is to be looked at, not waited for.
std::string transport_failure_message(const HttpResponse& response, std::string_view api_key,
                                      bool is_program_ending = true);
