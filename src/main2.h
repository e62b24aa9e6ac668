// The program's start-up, title banner and quiz play.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "chat_client.h"

inline constexpr int num_questions = 5;

// Constants that need no memory of their own: they are in place before main, where running
// out of memory could not be reported.
extern const std::array<std::string_view, 10> themes;

// A level the player may choose, and the question request for it.
struct LevelPrompt {
  std::string_view level;
  std::string_view request;
};
extern const std::array<LevelPrompt, 3> level_prompts;

// The question request for the level chosen; the first level's for any other answer.
std::string_view level_request(std::string_view level);

// The remark that closes a challenge with this many correct answers.
const char* score_remark(int correct_count);

// True when a grading reply's first line is exactly the correct marker.
bool is_correct_grading(std::string_view grading_text);

// Writes the nine lines of the title banner.
void write_banner();

// A model the quiz uses: what it is for (as the player's messages name it), the setting that
// chooses it and the model used when the setting is unset or empty.
struct QuizModel {
  const char* role;
  const char* setting;
  const char* default_name;
};

extern const QuizModel QUESTION_MODEL;
extern const QuizModel GRADING_MODEL;

// The model name that the model's setting holds in the environment (where the settings file
// has been merged), used exactly as given; the default when it is unset or empty.
std::string model_name(const QuizModel& model);

// The message for a model that the service refused: which model, what to change and where,
// and the models it does offer (`offered`, none when the list could not be read). Names from
// outside are made safe to show, with the key hidden.
std::string model_refused_message(const QuizModel& model, std::string_view name,
                                  const std::vector<std::string>& offered,
                                  std::string_view settings_path, std::string_view detail,
                                  std::string_view api_key);

// Runs challenges until the player declines another one. The models come from their settings.
void run_quiz(const ChatClient& client);

// Runs `body`; returns 0 when it returns, and 1 when it throws, after writing the error on
// standard error (running out of memory included).
int run_reporting_failures(void (*body)());

// The whole program: settings, key, banner and quiz. Returns the exit status; errors are
// reported on standard error.
int run_program();
