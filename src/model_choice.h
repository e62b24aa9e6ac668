// Choosing another model in the dialogue when the service refuses one, and saving the choice in
// the settings file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "chat_client.h"

// A model the quiz uses: what it is for (as the player's messages name it), the setting that
// chooses it, the model used when the setting is unset or empty, and what the player is told
// while a reply is awaited.
struct QuizModel {
  const char* role;
  const char* setting;
  const char* default_name;
  const char* waiting_label;
};

// A model as this run uses it: the name sent, whether its setting was in the process environment
// before the settings file was merged (the environment then wins over the file at every start),
// and the names the service refused in this run.
struct ModelInUse {
  const QuizModel* model;
  std::string name;
  bool is_set_in_environment;
  std::vector<std::string> refused;
};

// After the service refused `model.name`: says so on standard output, offers the other models
// the service lists (or asks for a name when there is no list), saves the choice in the settings
// file and makes it `model.name`. An empty answer or the end of input throws std::runtime_error
// with model_refused_message; a failed save throws the settings file's own message.
void choose_other_model(const ChatClient& client, ModelInUse& model, std::string_view detail);

// The message that ends the program when the player chooses no other model: which model was
// refused, the setting that changes it, the settings file and a line to copy (`example` as its
// value, 「モデル名」 when empty), and the service's own words (`detail`) last. Names from
// outside are made safe to show, with the key hidden.
std::string model_refused_message(const QuizModel& model, std::string_view name,
                                  std::string_view example, std::string_view settings_path,
                                  std::string_view detail, std::string_view api_key);

// The position (from 1) that an answer picks among `count` listed models, in ASCII or full-width
// digits; 0 when it picks none.
std::size_t picked_number(std::string_view answer, std::size_t count);
