// The service's model list (GET <base>/models): which of its models a player may choose.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"

// Up to eight ids from a model-list reply body that a player may choose as a chat model, in
// the order to offer them. Left out: entries whose shutdown_date has passed at `now`, the ids in
// `left_out`, ids of models that cannot play (see is_plainly_not_chat_model), ids that could not
// be shown as they are (see is_shown_as_is), hold a quote, $, a backquote, a backslash or white
// space, or are longer than MAX_MODEL_ID_BYTES, and a model listed under another name too: a
// dated snapshot whose alias is listed (gpt-4o-2024-08-06 or gpt-4-0613 beside gpt-4o, gpt-4; a
// -MMDD suffix only when it is a day of the year), Mistral's X-NNNN up to the newest that
// X-latest stands for (by the entries' `aliases`; all of them when the list does not say), and
// of names that the list gives as aliases of each other all but one (X-latest, else one without
// a date). When some of the rest start with "gpt-", only those, newest `created` first;
// otherwise the rest in the order given. Then low-cost models (a word such as mini, nano, flash,
// instant in the id) that answer without thinking first, low-cost ones that think next
// (is_reasoning_model), then the others in the same way, each group in that same order, and
// after all of them, in the same way, previews (a word preview, exp or experimental) and the
// models that `later_models` names (the service's row: names after any "vendor/" prefix). Each
// id once, and none that holds `api_key`: an id is shown, saved and sent exactly as it is. Any
// body that is not a model list gives an empty list; never throws but std::bad_alloc.
std::vector<std::string> offered_models(std::string_view body, std::time_t now,
                                        const std::vector<std::string>& left_out = {},
                                        std::string_view api_key = "",
                                        std::span<const std::string_view> later_models = {});

// The same from the list's entries (read_model_list).
std::vector<std::string> offered_models(std::vector<ModelEntry> entries, std::time_t now,
                                        const std::vector<std::string>& left_out,
                                        std::string_view api_key,
                                        std::span<const std::string_view> later_models = {});

// Real model ids are short; a longer one, listed or typed, would only bury the list or the line.
inline constexpr std::size_t MAX_MODEL_ID_BYTES = 100;

// How many models offered_models offers at most: a list the player reads at a glance.
inline constexpr std::size_t MAX_OFFERED_MODELS = 8;

// True for an id that names a model which cannot write a question or a grading here: one for
// embeddings, moderation, speech, transcription, images, video, realtime, audio, computer use or
// plain completions, or a chat model that the chat-completions path refuses (pro, codex) or that
// searches the web (search, deep-research). One table of id parts in model_list.cpp.
bool is_plainly_not_chat_model(std::string_view id);

// True for an id of a model that thinks before each answer, so that a player waits long for
// every reply: by the name after any provider's prefix (openai/, models/), the o1, o3 and o4
// families, gpt-5 but its -chat models, and names with the word reasoner, r1, qwq, magistral or
// thinking.
bool is_reasoning_model(std::string_view id);

// True when shown_line (messages.h) shows the id unchanged, so that what the player picks on the
// screen is the id that is saved and sent.
bool is_shown_as_is(std::string_view id);
