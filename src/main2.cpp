// Start-up, the title banner and quiz play: levels, questions, gradings, score and replay.
#include "main2.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

#include "base_url.h"
#include "console.h"
#include "env_file.h"
#include "files.h"
#include "http_client.h"
#include "input_key2.h"
#include "line_editor.h"
#include "messages.h"
#include "random.h"
#include "request_failures.h"
#include "settings.h"
#include "startup_facts.h"
#include "streamed_text.h"
#include "text.h"

constexpr std::array<std::string_view, 10> themes = {
    "食べ物に関する表現", "旅行に関する表現",     "感情を表す表現",   "買い物に関する表現",
    "天気に関する表現",   "家族に関する表現",     "趣味に関する表現", "学校生活に関する表現",
    "仕事に関する表現",   "交通手段に関する表現",
};

constexpr std::array<LevelPrompt, 3> level_prompts = {{
    {"1",
     "初級レベルのドイツ語の問題を1問出してください。問題文は日本語で、選択肢はドイツ語のみでお願い"
     "します。"},
    {"2",
     "中級レベルのドイツ語の問題を1問出してください。問題文は日本語で、選択肢はドイツ語のみでお願い"
     "します。"},
    {"3",
     "上級レベルのドイツ語の問題を1問出してください。問題文は日本語で、選択肢はドイツ語のみでお願い"
     "します。"},
}};

const ModelRole QUESTION_ROLE = {"問題を作るモデル", "KLEVARIN_QUESTION_MODEL", "gpt-4",
                                 "問題を作っています"};
const ModelRole GRADING_ROLE = {"採点するモデル", "KLEVARIN_GRADING_MODEL", "gpt-3.5-turbo",
                                "採点しています"};

namespace {

const int QUESTION_ATTEMPTS = 3;
const char* const ERROR_PREFIX = "エラー: ";
const char* const QUESTION_SYSTEM_MESSAGE = "あなたは親切な教育アシスタントです。";
const char* const GRADING_SYSTEM_MESSAGE = "あなたは親切なドイツ語教師です。";
const char* const CORRECT_MARKER = "--正--";

const char* const LEVEL_MENU_TITLE = "問題のレベルを選んでください：";
const char* const LEVEL_MENU = "1: 初級  2: 中級  3: 上級";
const char* const LEVEL_PROMPT = "レベル番号（1〜3）を入力してください: ";
const char* const THEME_SEPARATOR = " テーマ: ";
const char* const DUPLICATE_WARNING =
    "⚠️ 同じ問題が生成されたため、"
    "再生成します…";
const char* const ANSWER_PROMPT = "あなたの答えを入力してください: ";
// After an empty line; written before the grading's first words.
const char* const GRADING_HEADING = "\n【採点結果】\n";
const char* const REPLAY_PROMPT = "もう一度挑戦しますか？（y / n）: ";
const char* const FAREWELL = "またいつでも挑戦してね！🦊";

const char* const BANNER_RULE = "\u3000\u3000\u3000*******************************************";
const char* const BANNER_TITLE = "\u3000\u3000\u3000 Klevarin\u3000【Brastelo】";
const char* const BANNER_NOTICE =
    "\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000 \u3000制作：Brastelo";

// The grading request's user message, in the parts that it joins: a long question is quoted
// without a joined copy.
std::vector<std::string_view> grading_prompt_parts(std::string_view question_text,
                                                   std::string_view user_answer) {
  return {"\n以下はドイツ語の問題です。\n\n", question_text, "\n\nユーザーの回答: ", user_answer,
          "\n\nこの回答が正しいかどうかを採点し、正しい時は、--正--、間違っている時は、--誤--"
          "と表記してください。その理由を日本語で説明してください。\n"};
}

// The reply to one request, with the model the player chooses instead while the service refuses
// the model; a choice is saved once the service has answered with it. The player's choice for
// the other role, if any, is tried first: one choice serves both. The reply passes the stages of
// `shown`, which writes it (on a terminal while it arrives, asked for as a stream) and holds its
// text and whether it repeats an earlier question; its text is returned.
std::string ask(const ChatClient& client, ModelInUse& model, std::vector<std::string>& refused,
                const ModelInUse& other, const char* system_message,
                const std::vector<std::string_view>& user_message, ShownReply& shown) {
  // Piped, the request and everything written stay as they were before replies were streamed.
  const bool is_streamed = isatty(STDOUT_FILENO);
  const ReplyStream stream{[&](std::string_view text) { show_reply_piece(shown, text); },
                           [&] { return restart_shown_reply(shown); }};
  for (;;) {
    try {
      QuietTerminal quiet;
      std::string whole = create_chat_completion(
          client, model.name, {{"system", {system_message}}, {"user", user_message}},
          model.role->waiting_label, is_streamed ? &stream : nullptr);
      if (!is_streamed) {
        // Piped, the reply comes whole after the save's line, as it always has.
        if (model.is_unsaved)
          save_chosen_model(client, model);
        show_reply_piece(shown, whole);
        std::string().swap(whole);
      }
      end_shown_reply(shown);
      // The service has answered with the model: it is saved now, past the transfer and its
      // time bound, below the reply written as it arrived.
      if (model.is_unsaved)
        save_chosen_model(client, model);
      return std::move(shown.text);
    } catch (const ModelRefusedError& refused_model) {
      // The same request goes again, with the model the player chooses instead.
      choose_other_model(client, model, refused, refused_model,
                         other.is_chosen ? std::string_view(other.name) : std::string_view());
    }
  }
}

// The earlier questions of the challenge, which a new one is held back while it may repeat.
std::vector<const std::string*> earlier_questions(const std::set<std::string>& used_questions) {
  std::vector<const std::string*> earlier;
  for (const std::string& question : used_questions)
    earlier.push_back(&question);
  return earlier;
}

// A question not yet used in this challenge, asking up to three times, and written. The text is
// the one kept in used_questions, which outlives the question: a long text is kept once.
const std::string& generate_question(const ChatClient& client, QuizModels& models,
                                     const std::string& request_text,
                                     std::set<std::string>& used_questions) {
  const std::string* repeated = nullptr;
  for (int attempt = 0; attempt < QUESTION_ATTEMPTS; ++attempt) {
    ShownReply shown = start_shown_reply(client.api_key, {}, earlier_questions(used_questions));
    std::string text = ask(client, models.question, models.refused, models.grading,
                           QUESTION_SYSTEM_MESSAGE, {request_text}, shown);
    repeated = shown.repeated;
    if (repeated == nullptr)
      return *used_questions.insert(std::move(text)).first;
    write_line(DUPLICATE_WARNING);
  }
  // The third repeat is the question all the same, shown after its warning.
  write_service_line(*repeated);
  return *repeated;
}

void play_challenge(const ChatClient& client, QuizModels& models) {
  write_line(LEVEL_MENU_TITLE);
  write_line(LEVEL_MENU);
  std::string level = strip(read_line(LEVEL_PROMPT));
  const std::string_view request = level_request(level);

  int correct_count = 0;
  std::set<std::string> used_questions;
  std::uniform_int_distribution<std::size_t> pick_theme(0, themes.size() - 1);
  for (int n = 1; n <= num_questions; ++n) {
    write_line("\n【第" + std::to_string(n) + "問】");
    std::string request_text =
        std::string(request).append(THEME_SEPARATOR).append(themes[pick_theme(random_engine())]);
    const std::string& question_text =
        generate_question(client, models, request_text, used_questions);

    // Keys pressed while the question was awaited were not meant as its answer.
    discard_typeahead();
    std::string user_answer = strip(read_line(ANSWER_PROMPT));
    ShownReply shown = start_shown_reply(client.api_key, GRADING_HEADING);
    std::string grading_text =
        ask(client, models.grading, models.refused, models.question, GRADING_SYSTEM_MESSAGE,
            grading_prompt_parts(question_text, user_answer), shown);
    if (is_correct_grading(grading_text))
      ++correct_count;
  }
  write_line("\n【最終結果】あなたの正解数は " + std::to_string(correct_count) + " / " +
             std::to_string(num_questions) + " です！");
  write_line(score_remark(correct_count));
}

ModelInUse model_in_use(const ModelRole& role, bool is_set_in_environment) {
  return {&role, model_name(role), is_set_in_environment, false, false};
}

// What the start-up works out once: the home folder (handed to the file helpers and the line
// editor), the settings paths under it, then the first merge of the settings file, and the base
// URL that the environment or the file sets. A base URL that would expose the key is refused
// here, before any key is read or sent.
StartupFacts read_startup_facts() {
  const std::string home = home_folder();
  set_home_folder(home);
  set_editor_home_folder(home);
  StartupFacts facts{expand_home(CONFIG_DIR, home), expand_home(ENV_FILE, home), {}};
  merge_env_file(facts.settings_file);
  facts.base_url = api_base_url();
  return facts;
}

bool is_replay_answer(const std::string& answer) {
  std::string reply = to_lower_ascii(strip(answer));
  return reply == "はい" || reply == "y" || reply == "yes";
}

}  // namespace

std::string_view level_request(std::string_view level) {
  for (const LevelPrompt& prompt : level_prompts) {
    if (prompt.level == level)
      return prompt.request;
  }
  return level_prompts.front().request;
}

const char* score_remark(int correct_count) {
  if (correct_count == num_questions)
    return "すごい！満点だよ！この調子でどんどん進もう！🦊✨";
  if (correct_count >= 3)
    return "よく頑張ったね！あと少しで満点だったよ！🍂";
  if (correct_count >= 1)
    return "うんうん、挑戦することが大事！次はもっといける！🌱";
  return "最初の一歩は踏み出した！次はきっと正解できるよ！🔥";
}

bool is_correct_grading(std::string_view grading_text) {
  return first_line(strip(grading_text)) == CORRECT_MARKER;
}

void write_banner() {
  for (const char* line :
       {"", BANNER_RULE, "", BANNER_TITLE, "", BANNER_NOTICE, "", BANNER_RULE, ""})
    write_line(line);
}

void run_quiz(const ChatClient& client, QuizModels models) {
  for (;;) {
    play_challenge(client, models);
    write_line("");
    discard_typeahead();
    if (!is_replay_answer(read_line(REPLAY_PROMPT)))
      break;
  }
  write_line(FAREWELL);
}

std::string model_name(const ModelRole& role) {
  const char* value = std::getenv(role.setting);
  return value == nullptr || *value == '\0' ? role.default_name : value;
}

int run_reporting_failures(void (*body)()) {
  try {
    body();
    return 0;
  } catch (const std::bad_alloc&) {
    // Written without building any string: there may be no memory for one.
    std::cerr << ERROR_PREFIX << OUT_OF_MEMORY << std::endl;
    return 1;
  } catch (const NoModelChosen& message) {
    // The player's own answer ended the program: no error to announce.
    std::cerr << message.what() << std::endl;
    return 1;
  } catch (const std::exception& error) {
    std::cerr << ERROR_PREFIX << error.what() << std::endl;
    return 1;
  }
}

namespace {

// Ends the program for want of memory at once, from inside the TLS library's start, which can
// neither go on nor be unwound: written without allocating, before anything needs putting back.
[[noreturn]] void end_for_want_of_memory() {
  const std::string_view parts[] = {ERROR_PREFIX, OUT_OF_MEMORY, "\n"};
  for (std::string_view part : parts) {
    while (!part.empty()) {
      const ssize_t written = write(STDERR_FILENO, part.data(), part.size());
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        _exit(1);
      part.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  _exit(1);
}

}  // namespace

void start_requests() {
  if (!set_up_http(end_for_want_of_memory))
    throw std::runtime_error(http_setup_failure_message());
}

int run_program() {
  return run_reporting_failures([] {
    // The environment wins over the settings file at every start, so a model chosen in the
    // dialogue is saved in vain where its setting is in the environment.
    const bool is_question_model_in_environment = std::getenv(QUESTION_ROLE.setting) != nullptr;
    const bool is_grading_model_in_environment = std::getenv(GRADING_ROLE.setting) != nullptr;
    const StartupFacts facts = read_startup_facts();
    std::string api_key = get_or_prompt_api_key(facts);
    ChatClient client = create_chat_client(api_key, facts);
    write_banner();
    run_quiz(client, {model_in_use(QUESTION_ROLE, is_question_model_in_environment),
                      model_in_use(GRADING_ROLE, is_grading_model_in_environment),
                      {}});
  });
}
