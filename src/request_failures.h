// Why a request to the service failed, told to the player: the Japanese message for a failure
// status, for a request that got no response and for a reply that cannot be used, side by side,
// the service's own words as they quote them, and how messages name the service.
#pragma once

#include <string>
#include <string_view>

#include "http_client.h"
#include "service_answer.h"
#include "startup_facts.h"

// How messages name the service at this base URL: by its row's name where the row says so
// (「OpenAI」), else 「接続先のサービス（host[:port]）」 (never a user name or password the URL
// holds, and the key in use shown as "***" where the host holds it).
std::string service_name(const BaseUrl& base_url, std::string_view api_key);

// The service's own message (ServiceAnswer::error_message) safe to show on one line, shortened,
// and with the key replaced by "***". Empty when there is none.
std::string api_error_message(const ServiceAnswer& answer, std::string_view api_key);

// Each message below names the service at the start-up's base URL, takes the settings file's
// path from the same facts, and hides the key wherever it would stand in what is shown.

// An answer that arrived with a failure status: explanation and advice first, the service's
// own message last as 「詳細: …」.
std::string api_failure_message(const ServiceAnswer& answer, const StartupFacts& facts,
                                std::string_view api_key);

// Why a request got no response, in short lines: what happened, what to do, and libcurl's own
// wording, when kept, last as 「詳細: …」. Where the program goes on after the message (the key
// check, whose prompt follows), it advises entering the key again later rather than starting
// the program again. A server on this machine that cannot be reached, drops the connection or
// does not answer in time is to be looked at, not waited for.
std::string transport_failure_message(const HttpResponse& response, const StartupFacts& facts,
                                      std::string_view api_key, bool is_program_ending = true);

// Why the key check could not judge the key (no response, or a status other than 200, 401 and
// 403), told where the key prompt follows: the key itself may be fine.
std::string unchecked_key_message(const HttpResponse& response, const StartupFacts& facts,
                                  std::string_view api_key);

// A successful reply whose body cannot be read, and one without a text to show.
std::string unreadable_reply_message(const StartupFacts& facts, std::string_view api_key);
std::string reply_without_text_message(const StartupFacts& facts, std::string_view api_key);

// libcurl could not be set up at the start.
std::string http_setup_failure_message();
