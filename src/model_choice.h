// Choosing another model in the dialogue when the service refuses one, and saving the choice in
// the settings file.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chat_client.h"

// What the quiz uses a model for (writing questions or grading answers): how the player's
// messages name the role, the setting that chooses its model, the model used when the setting is
// unset or empty, and what the player is told while a reply is awaited.
struct ModelRole {
  const char* shown_name;
  const char* setting;
  const char* default_name;
  const char* waiting_label;
};

// A model as this run uses it: the name sent, whether its setting was in the process environment
// before the settings file was merged (the environment then wins over the file at every start),
// and whether the name is the player's choice that the service has not answered yet (it is
// saved only once it has), and whether the player chose it in this run.
struct ModelInUse {
  const ModelRole* role;
  std::string name;
  bool is_set_in_environment;
  bool is_unsaved;
  bool is_chosen = false;
};

// Thrown when the player chooses no other model. It follows the player's own answer, so it is
// shown as it is, not as an error.
struct NoModelChosen : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// After the service refused `model.name`: says so on standard output, adds the name to
// `refused` (the models refused in this run, for both roles) and makes another model
// `model.name`, unsaved until the service answers it (save_chosen_model): `first_choice` (the
// player's choice for the other role) without asking, unless it is empty or was refused;
// otherwise the player's choice among the models the service lists (an empty line takes the
// first) or, when it lists none to offer, a name the player types. The end of input, or an
// empty name where there is no list, throws NoModelChosen with model_refused_message.
void choose_other_model(const ChatClient& client, ModelInUse& model,
                        std::vector<std::string>& refused, const ModelRefusedError& refusal,
                        std::string_view first_choice = "");

// After the service answered a request with the player's unsaved choice: saves it in the
// settings file with set_env_file_value and says so. A failed save throws the settings file's
// own message.
void save_chosen_model(const ChatClient& client, ModelInUse& model);

// The message that ends the program when the player chooses no other model: which model was
// refused by the client's service, the setting that changes it, the client's settings file and
// a line to copy (`example` as its value, 「モデル名」 when empty), and the service's own words
// (`detail`) last; the reason given fits the service, or says that the model cannot chat. Names
// from outside are made safe to show, with the client's key hidden.
std::string model_refused_message(const ChatClient& client, const ModelRole& role,
                                  std::string_view name, std::string_view example,
                                  std::string_view detail, bool is_not_chat = false);

// The position (from 1) that an answer picks among `count` listed models, in ASCII or full-width
// digits; 0 when it picks none.
std::size_t picked_number(std::string_view answer, std::size_t count);

// The listed id that a typed name means: the name itself when listed, else the first listed id
// that is the same without Gemini's "models/" before either, else the name as typed.
std::string listed_id_for(const std::string& typed, const std::vector<std::string>& listed);
