// The program's start-up, title banner and quiz play.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "chat_client.h"
#include "model_choice.h"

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

extern const ModelRole QUESTION_ROLE;
extern const ModelRole GRADING_ROLE;

// The model name that the role's setting holds in the environment (where the settings file
// has been merged), used exactly as given; the default when it is unset or empty.
std::string model_name(const ModelRole& role);

// The models of this run, each as its setting chose it and as the player may change it when the
// service refuses it.
struct QuizModels {
  ModelInUse question;
  ModelInUse grading;
  // The names the service refused in this run, whichever role they were tried for: a model
  // refused for the questions is not offered for the grading.
  std::vector<std::string> refused;
};

// Runs challenges until the player declines another one, with these models.
void run_quiz(const ChatClient& client, QuizModels models);

// Runs `body`; returns 0 when it returns, and 1 when it throws, after writing the error on
// standard error (running out of memory included).
int run_reporting_failures(void (*body)());

// Sets up the requests' libraries for the whole run (set_up_http); throws with the message when
// that fails.
void start_requests();

// The whole program: settings, key, banner and quiz. Returns the exit status; errors are
// reported on standard error.
int run_program();
