// Choosing another model in the dialogue when the service refuses one: the list, the prompt, the
// save, and the message when the player chooses none.
#include "model_choice.h"

#include <algorithm>
#include <stdexcept>

#include "base_url.h"
#include "console.h"
#include "env_file.h"
#include "model_list.h"
#include "settings.h"
#include "text.h"

namespace {

const char* const EXAMPLE_MODEL_NAME = "モデル名";
const char* const LIST_TITLE =
    "代わりに使うモデルを選んでください（何も入力せずに Enter を押すと終了します）：";
const char* const NO_LIST = "代わりに使えるモデルの一覧を表示できませんでした。";
const char* const NAME_PROMPT =
    "代わりに使うモデルの名前を入力してください（何も入力せずに Enter を押すと終了します）: ";
const char32_t FULL_WIDTH_ZERO = U'\uFF10';

// 「問題を作るモデル「gpt-4」は、OpenAIで使えませんでした（…）。」
std::string refusal_sentence(const QuizModel& model, std::string_view name,
                             std::string_view api_key) {
  return std::string(model.role) + "「" + model_id_text(hide_key(name, api_key)) + "」は、" +
         service_name() +
         "で使えませんでした（提供が終了したか、このAPIキーには利用が許可されていない可能性が"
         "あります）。";
}

std::string settings_path() {
  return expand_home(ENV_FILE);
}

// The player's answer at the prompt, stripped; empty at the end of input.
std::string answer_or_empty(std::string_view prompt) {
  return strip(read_line_or_end(prompt).value_or(""));
}

std::string number_prompt(std::size_t count) {
  std::string range = count == 1 ? "1" : "1〜" + std::to_string(count);
  return "モデル番号（" + range + "）を入力してください: ";
}

// A model from the list, asked for until the answer picks one; empty when the player gives none.
std::string pick_from_list(const std::vector<std::string>& offered) {
  write_line(LIST_TITLE);
  for (std::size_t i = 0; i < offered.size(); ++i)
    write_line(std::to_string(i + 1) + ": " + offered[i]);
  for (;;) {
    std::string answer = answer_or_empty(number_prompt(offered.size()));
    if (answer.empty())
      return "";
    if (std::size_t number = picked_number(answer, offered.size()))
      return offered[number - 1];
  }
}

// A model name as the player types it, asked for until it can be shown and saved as it is and
// is none the service has refused already; empty when the player gives none.
std::string typed_model_name(const std::vector<std::string>& refused) {
  write_line(NO_LIST);
  for (;;) {
    std::string answer = answer_or_empty(NAME_PROMPT);
    if (answer.empty() ||
        (is_shown_as_is(answer) &&
         std::find(refused.begin(), refused.end(), answer) == refused.end()))
      return answer;
  }
}

void save_choice(const ModelInUse& model, const std::string& chosen, std::string_view api_key) {
  const std::string path = settings_path();
  const std::string setting = model.model->setting;
  set_env_file_value(path, setting, chosen);
  const std::string shown = model_id_text(hide_key(chosen, api_key));
  write_line("設定ファイル " + display_text(path) + " に " + setting + "=" + shown +
             " を保存しました。");
  if (model.is_set_in_environment)
    write_line("今回は " + shown + " を使います。\n環境変数 " + setting +
               " が設定されているため、次回からは、それを変えるまで環境変数の値が使われます。");
}

}  // namespace

std::size_t picked_number(std::string_view answer, std::size_t count) {
  std::size_t number = 0;
  for (std::size_t pos = 0; pos < answer.size();) {
    Utf8Char c = decode_at(answer, pos);
    pos += c.length;
    // A Japanese input method may well be on: its digits are full width.
    char32_t zero = c.code_point >= FULL_WIDTH_ZERO ? FULL_WIDTH_ZERO : U'0';
    if (!c.valid || c.code_point < zero || c.code_point > zero + 9)
      return 0;
    number = number * 10 + (c.code_point - zero);
    if (number > count)
      return 0;
  }
  return number;
}

void choose_other_model(const ChatClient& client, ModelInUse& model, std::string_view detail) {
  model.refused.push_back(model.name);
  write_line(refusal_sentence(*model.model, model.name, client.api_key));
  const std::vector<std::string> offered = list_offered_models(client, model.refused);
  std::string chosen = offered.empty() ? typed_model_name(model.refused) : pick_from_list(offered);
  if (chosen.empty())
    throw std::runtime_error(model_refused_message(
        *model.model, model.name, offered.empty() ? "" : offered.front(),
        display_text(settings_path()), detail, client.api_key));
  save_choice(model, chosen, client.api_key);
  model.name = std::move(chosen);
}

std::string model_refused_message(const QuizModel& model, std::string_view name,
                                  std::string_view example, std::string_view settings_path,
                                  std::string_view detail, std::string_view api_key) {
  const std::string setting = model.setting;
  return with_detail(
      refusal_sentence(model, name, api_key) + "\n使うモデルは " + setting +
          " の設定で変えられます。\n設定ファイル " + std::string(settings_path) +
          " に、次のような行を書き加えてください（その行がすでにあれば書き換えてください）。\n" +
          setting + "=" + (example.empty() ? EXAMPLE_MODEL_NAME : std::string(example)) +
          "\n環境変数 " + setting + " が設定されている場合は、そちらが優先されます。\n"
          "書き加えてから、klevarin をもう一度起動してください。",
      detail);
}
