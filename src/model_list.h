// The service's model list (GET <base>/models): which models it offers a player.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Up to `limit` model ids from a model-list reply body, for a message that suggests models.
// Entries whose shutdown_date has passed at `now` are left out; when some ids start with "gpt-",
// only those, newest `created` first; otherwise the ids in the order given. Ids are made safe to
// show. Any body that is not a model list gives an empty list; never throws but std::bad_alloc.
std::vector<std::string> offered_models(std::string_view body, std::time_t now,
                                        std::size_t limit = 8);

// A model id made safe to show inside a one-line message: display_text, with line ends and
// tabs as spaces, stripped.
std::string model_id_text(std::string_view id);
