// Choosing another model in the dialogue when the service refuses one: the list, the prompt, the
// save, and the message when the player chooses none.
#include "model_choice.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "base_url.h"
#include "console.h"
#include "env_file.h"
#include "messages.h"
#include "model_list.h"
#include "settings.h"
#include "text.h"

namespace {

const char* const EXAMPLE_MODEL_NAME = "モデル名";
// A model that plays on OpenAI's chat path at low cost: the line to copy when OpenAI offers
// none that the player could pick.
const char* const OPENAI_EXAMPLE_MODEL = "gpt-4.1-mini";
const char* const LIST_TITLE =
    "代わりに使うモデルを選んでください（何も入力せずに Enter を押すと終了します）：";
const char* const NO_LIST = "代わりに使えるモデルの一覧を表示できませんでした。";
const char* const NAME_PROMPT =
    "代わりに使うモデルの名前を入力してください（何も入力せずに Enter を押すと終了します）: ";
const char* const DIGITS_ARE_NO_NAME =
    "一覧はないので、番号ではなく、モデルの名前を入力してください。";
const char* const NAME_NOT_SHOWN = "画面に表示できない文字を含む名前は使えません。";
const char* const CHOOSE_ANOTHER = "ほかのモデルを選んでください。";
const char* const CHECK_THE_NAME = "モデルの名前が正しいかを確認してください。";
const char* const NAME_TOO_LONG = "100 バイトを超える名前は使えません。";
const char32_t FULL_WIDTH_ZERO = U'\uFF10';

// A model's name as the messages show it: one line, the key hidden.
std::string shown_model(const ChatClient& client, std::string_view name) {
  return shown_line(hide_key(name, client.api_key));
}

// 「問題を作るモデル「gpt-4」は、OpenAIで使えませんでした（…）。」
std::string refusal_sentence(const ChatClient& client, const ModelRole& role,
                             std::string_view name) {
  return std::string(role.shown_name) + "「" + shown_model(client, name) + "」は、" +
         service_name(client.facts.base_url, client.api_key) +
         "で使えませんでした（提供が終了したか、このAPIキーには利用が許可されていない可能性が"
         "あります）。";
}

// Up to eight models that the service offers the player (offered_models), without those
// refused in this run; none when the service's list cannot be had.
std::vector<std::string> list_offered_models(const ChatClient& client,
                                             const std::vector<std::string>& refused) {
  const ServiceAnswer answer =
      request_model_list(client.facts.base_url, client.api_key, ModelListUse::model_choice);
  if (!is_success(answer.response))
    return {};
  return offered_models(answer.response.body, std::time(nullptr), refused, client.api_key);
}

// The player's answer at the prompt, stripped; empty at the end of input. The question was not
// on the screen while the service was awaited, so nothing typed before it shows answers it.
std::string answer_or_empty(std::string_view prompt) {
  discard_typeahead();
  return strip(read_line_or_end(prompt).value_or(""));
}

std::string number_range(std::size_t count) {
  return count == 1 ? "1" : "1〜" + std::to_string(count);
}

// A model from the list, asked for until the answer picks one by its number or by its id as
// listed; empty when the player gives none.
std::string pick_from_list(const std::vector<std::string>& offered) {
  write_line(LIST_TITLE);
  for (std::size_t i = 0; i < offered.size(); ++i)
    write_line(std::to_string(i + 1) + ": " + offered[i]);
  const std::string range = number_range(offered.size());
  for (;;) {
    std::string answer = answer_or_empty("モデル番号（" + range + "）を入力してください: ");
    if (answer.empty())
      return "";
    if (std::size_t number = picked_number(answer, offered.size()))
      return offered[number - 1];
    if (std::find(offered.begin(), offered.end(), answer) != offered.end())
      return answer;
    write_line("一覧から選ぶには、" + range + " の番号を入力してください。");
  }
}

// Calls `take` with each digit's value while it returns true; true when every character was a
// digit and taken. A Japanese input method may well be on: its digits are full width.
template <typename Take>
bool for_each_digit(std::string_view answer, Take take) {
  for (std::size_t pos = 0; pos < answer.size();) {
    Utf8Char c = decode_at(answer, pos);
    pos += c.length;
    char32_t zero = c.code_point >= FULL_WIDTH_ZERO ? FULL_WIDTH_ZERO : U'0';
    if (!c.valid || c.code_point < zero || c.code_point > zero + 9 ||
        !take(static_cast<unsigned>(c.code_point - zero)))
      return false;
  }
  return true;
}

// Why a typed answer names no model to try, or empty when it may name one.
std::string typed_name_problem(const std::string& answer, const std::vector<std::string>& refused,
                               std::string_view api_key) {
  if (for_each_digit(answer, [](unsigned) { return true; }))
    return DIGITS_ARE_NO_NAME;
  if (answer.size() > MAX_MODEL_ID_BYTES)
    return NAME_TOO_LONG;
  if (!is_shown_as_is(answer))
    return NAME_NOT_SHOWN;
  if (std::find(refused.begin(), refused.end(), answer) != refused.end())
    return "「" + shown_line(hide_key(answer, api_key)) +
           "」は、すでに使えませんでした。ほかのモデルの名前を入力してください。";
  return "";
}

// A model name as the player types it, asked for until it may name a model to try; empty when
// the player gives none.
std::string typed_model_name(const std::vector<std::string>& refused, std::string_view api_key) {
  write_line(NO_LIST);
  for (;;) {
    std::string answer = answer_or_empty(NAME_PROMPT);
    if (answer.empty())
      return answer;
    std::string problem = typed_name_problem(answer, refused, api_key);
    if (problem.empty())
      return answer;
    write_line(problem);
  }
}

// The model that the line to copy names: the first offered, or on OpenAI one that plays there.
std::string example_model(const ChatClient& client, const std::vector<std::string>& offered,
                          const std::vector<std::string>& refused) {
  if (!offered.empty())
    return offered.front();
  if (is_openai_service(client.facts.base_url) &&
      std::find(refused.begin(), refused.end(), OPENAI_EXAMPLE_MODEL) == refused.end())
    return OPENAI_EXAMPLE_MODEL;
  return "";
}

// The player's own choice refused too: one line and the service's words. Without a list the
// name was typed, and may be mistyped.
std::string chosen_refused_lines(const ChatClient& client, std::string_view name, bool is_listed,
                                 std::string_view detail) {
  return with_detail("「" + shown_model(client, name) + "」も、" +
                         service_name(client.facts.base_url, client.api_key) +
                         "で使えませんでした。" + (is_listed ? CHOOSE_ANOTHER : CHECK_THE_NAME),
                     detail);
}

}  // namespace

std::size_t picked_number(std::string_view answer, std::size_t count) {
  std::size_t number = 0;
  bool is_number = for_each_digit(answer, [&](unsigned digit) {
    number = number * 10 + digit;
    return number <= count;
  });
  return is_number ? number : 0;
}

void choose_other_model(const ChatClient& client, ModelInUse& model,
                        std::vector<std::string>& refused, std::string_view detail) {
  refused.push_back(model.name);
  if (!model.is_unsaved)
    write_line(refusal_sentence(client, *model.role, model.name));
  const std::vector<std::string> offered = list_offered_models(client, refused);
  if (model.is_unsaved)
    write_line(chosen_refused_lines(client, model.name, !offered.empty(), detail));
  std::string chosen =
      offered.empty() ? typed_model_name(refused, client.api_key) : pick_from_list(offered);
  if (chosen.empty())
    throw NoModelChosen(model_refused_message(client, *model.role, model.name,
                                              example_model(client, offered, refused), detail));
  model.name = std::move(chosen);
  model.is_unsaved = true;
}

void save_chosen_model(const ChatClient& client, ModelInUse& model) {
  const std::string& path = client.facts.settings_file;
  const std::string setting = model.role->setting;
  set_env_file_value(path, setting, model.name);
  model.is_unsaved = false;
  const std::string shown = shown_model(client, model.name);
  write_line("設定ファイル " + shown_line(path) + " に " + setting + "=" + shown +
             " を保存しました。");
  if (model.is_set_in_environment)
    write_line(joined_lines({"今回は " + shown + " を使います。",
                             "環境変数 " + setting +
                                 " が設定されているため、次回からは、それを変えるまで環境変数の値が"
                                 "使われます。"}));
}

std::string model_refused_message(const ChatClient& client, const ModelRole& role,
                                  std::string_view name, std::string_view example,
                                  std::string_view detail) {
  const std::string setting = role.setting;
  return with_detail(
      joined_lines({refusal_sentence(client, role, name),
                    "使うモデルは " + setting + " の設定で変えられます。",
                    "設定ファイル " + shown_line(client.facts.settings_file) +
                        " に、次のような行を書き加えてください（その行がすでにあれば書き換えて"
                        "ください）。",
                    setting + "=" + (example.empty() ? EXAMPLE_MODEL_NAME : std::string(example)),
                    "環境変数 " + setting + " が設定されている場合は、そちらが優先されます。",
                    "書き加えてから、klevarin をもう一度起動してください。"}),
      detail);
}
