// The service's model list (GET <base>/models): which of its models a player may choose.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Up to eight ids from a model-list reply body that a player may choose as a chat model, in
// the order to offer them. Left out: entries whose shutdown_date has passed at `now`, the ids in
// `left_out`, ids of models that cannot play (see is_plainly_not_chat_model), dated snapshots
// whose alias is listed (gpt-4o-2024-08-06 beside gpt-4o), and ids that could not be shown as
// they are (see is_shown_as_is), hold a quote, $, a backquote, a backslash or white space, or
// are longer than MAX_MODEL_ID_BYTES. When some of the rest start with
// "gpt-", only those, newest `created` first; otherwise the rest in the order given. Low-cost,
// fast models (a word such as mini, nano, flash, instant in the id) come before the others, in
// that same order. Each id once, and none that holds `api_key`: an id is shown, saved and sent
// exactly as it is. Any body that is not a model list gives an empty list; never throws but
// std::bad_alloc.
std::vector<std::string> offered_models(std::string_view body, std::time_t now,
                                        const std::vector<std::string>& left_out = {},
                                        std::string_view api_key = "");

// Real model ids are short; a longer one, listed or typed, would only bury the list or the line.
inline constexpr std::size_t MAX_MODEL_ID_BYTES = 100;

// How many models offered_models offers at most: a list the player reads at a glance.
inline constexpr std::size_t MAX_OFFERED_MODELS = 8;

// True for an id that names a model which cannot write a question or a grading here: one for
// embeddings, moderation, speech, transcription, images, video, realtime, audio, computer use or
// plain completions, or a chat model that the chat-completions path refuses (pro, codex) or that
// searches the web (search, deep-research). One table of id parts in model_list.cpp.
bool is_plainly_not_chat_model(std::string_view id);

// True when shown_line (messages.h) shows the id unchanged, so that what the player picks on the
// screen is the id that is saved and sent.
bool is_shown_as_is(std::string_view id);
