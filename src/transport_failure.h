// Why a request got no response, told to the player: one Japanese message for each kind of
// transport failure, with advice.
#pragma once

#include <string>

#include "http_client.h"

// A Japanese explanation of why a request got no response, with advice, ending in "。".
// libcurl's own wording, when kept, comes last as 「詳細: …」.
std::string transport_failure_message(const HttpResponse& response);
