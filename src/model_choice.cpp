// Choosing another model in the dialogue when the service refuses one: the list, the prompt, the
// save, and the message when the player chooses none.
#include "model_choice.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "base_url.h"
#include "console.h"
#include "env_file.h"
#include "json_text.h"
#include "messages.h"
#include "model_list.h"
#include "settings.h"
#include "text.h"

namespace {

const char* const EXAMPLE_MODEL_NAME = "モデル名";
// A model that plays on OpenAI's chat path at low cost: the line to copy when OpenAI offers
// none that the player could pick.
const char* const OPENAI_EXAMPLE_MODEL = "gpt-4.1-mini";
const char* const LIST_TITLE = "代わりに使うモデルを選んでください：";
const char* const NO_LIST = "代わりに使えるモデルの一覧を表示できませんでした。";
const char* const NOTHING_LEFT = "一覧には、ほかに使えるモデルがありませんでした。";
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

// Why the service may have refused the model, as far as the player can act on it: a model that
// cannot chat is of no use here, a server of the player's own has only the models downloaded to
// it, and OpenRouter serves its free models only as the account's privacy setting allows.
std::string refusal_reason(const ChatClient& client, std::string_view name, bool is_not_chat) {
  if (is_not_chat)
    return "会話には使えない種類のモデルです";
  if (is_service_on_this_machine(client.facts.base_url))
    return "そのサーバーにダウンロードされていないか、読み込まれていない可能性があります";
  if (is_openrouter_service(client.facts.base_url) && name.ends_with(":free"))
    return "無料のモデルを使えるかは、OpenRouter のアカウントのプライバシー設定で決まります";
  return "提供が終了したか、このAPIキーには利用が許可されていない可能性があります";
}

// 「問題を作るモデル「gpt-4」は、OpenAIで使えませんでした（…）。」, and on the player's own server
// how Ollama downloads a model that the player named (the defaults are no Ollama models).
std::string refusal_sentence(const ChatClient& client, const ModelRole& role, std::string_view name,
                             bool is_not_chat) {
  const std::string shown = shown_model(client, name);
  std::string sentence = std::string(role.shown_name) + "「" + shown + "」は、" +
                         service_name(client.facts.base_url, client.api_key) +
                         "で使えませんでした（" + refusal_reason(client, name, is_not_chat) +
                         "）。";
  if (is_service_on_this_machine(client.facts.base_url) && !is_not_chat &&
      name != role.default_name)
    sentence += "\nOllama なら、ollama pull " + shown + " でダウンロードできます。";
  return sentence;
}

// What the service's list gives the choice: whether it could be had, up to eight models to
// offer (offered_models, without those refused in this run) and every id listed, which the
// player may type.
struct ModelListing {
  bool is_had = false;
  std::vector<std::string> offered;
  std::vector<std::string> listed;
};

ModelListing model_listing(const ChatClient& client, const std::vector<std::string>& refused) {
  const ServiceAnswer answer =
      request_model_list(client.facts.base_url, client.api_key, ModelListUse::model_choice);
  if (!is_success(answer.response))
    return {};
  std::optional<std::vector<ModelEntry>> entries = read_model_list(answer.response.body);
  if (!entries)
    return {};
  ModelListing listing{true, {}, {}};
  for (const ModelEntry& entry : *entries)
    listing.listed.push_back(entry.id);
  listing.offered =
      offered_models(std::move(*entries), std::time(nullptr), refused, client.api_key);
  return listing;
}

// The player's answer at the prompt, stripped; nullopt at the end of input. The question was not
// on the screen while the service was awaited, so nothing typed before it answers it.
std::optional<std::string> answer_or_end(std::string_view prompt) {
  discard_typeahead();
  std::optional<std::string> answer = read_line_or_end(prompt);
  if (answer)
    *answer = strip(*answer);
  return answer;
}

// A name without Gemini's "models/" before it, so that either spelling finds the other.
std::string_view without_models_prefix(std::string_view name) {
  const std::string_view PREFIX = "models/";
  return name.starts_with(PREFIX) ? name.substr(PREFIX.size()) : name;
}

std::string number_range(std::size_t count) {
  return count == 1 ? "1" : "1〜" + std::to_string(count);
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

// Why a typed answer names no model to try, or empty when it may name one; digits are told
// `digits_problem`.
std::string typed_name_problem(const std::string& answer, const std::vector<std::string>& refused,
                               std::string_view api_key, std::string_view digits_problem) {
  if (for_each_digit(answer, [](unsigned) { return true; }))
    return std::string(digits_problem);
  if (answer.size() > MAX_MODEL_ID_BYTES)
    return NAME_TOO_LONG;
  if (!is_shown_as_is(answer))
    return NAME_NOT_SHOWN;
  if (std::find(refused.begin(), refused.end(), answer) != refused.end())
    return "「" + shown_line(hide_key(answer, api_key)) +
           "」は、すでに使えませんでした。ほかのモデルの名前を入力してください。";
  return "";
}

// A model from the list, asked for until the answer picks one: an empty line the first, a
// number, or a name (a listed id with or without "models/", or one to try as typed); empty at
// the end of input.
std::string pick_from_list(const ModelListing& listing, const std::vector<std::string>& refused,
                           std::string_view api_key) {
  const std::vector<std::string>& offered = listing.offered;
  write_line(LIST_TITLE);
  for (std::size_t i = 0; i < offered.size(); ++i)
    write_line(std::to_string(i + 1) + ": " + offered[i]);
  const std::string range = number_range(offered.size());
  const std::string wrong_number = "一覧から選ぶには、" + range + " の番号を入力してください。";
  for (;;) {
    std::optional<std::string> answer =
        answer_or_end("モデル番号（" + range + "、Enter で 1）を入力してください: ");
    if (!answer)
      return "";
    if (answer->empty())
      return offered.front();
    if (std::size_t number = picked_number(*answer, offered.size()))
      return offered[number - 1];
    std::string name = listed_id_for(*answer, listing.listed);
    std::string problem = typed_name_problem(name, refused, api_key, wrong_number);
    if (problem.empty())
      return name;
    write_line(problem);
  }
}

// A model name as the player types it, asked for until it may name a model to try; empty when
// the player gives none.
std::string typed_model_name(const ModelListing& listing, const std::vector<std::string>& refused,
                             std::string_view api_key) {
  write_line(listing.is_had ? NOTHING_LEFT : NO_LIST);
  for (;;) {
    std::string answer = answer_or_end(NAME_PROMPT).value_or("");
    if (answer.empty())
      return answer;
    answer = listed_id_for(answer, listing.listed);
    std::string problem = typed_name_problem(answer, refused, api_key, DIGITS_ARE_NO_NAME);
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

std::string listed_id_for(const std::string& typed, const std::vector<std::string>& listed) {
  for (const std::string& id : listed)
    if (id == typed)
      return id;
  for (const std::string& id : listed)
    if (without_models_prefix(id) == without_models_prefix(typed))
      return id;
  return typed;
}

std::size_t picked_number(std::string_view answer, std::size_t count) {
  std::size_t number = 0;
  bool is_number = for_each_digit(answer, [&](unsigned digit) {
    number = number * 10 + digit;
    return number <= count;
  });
  return is_number ? number : 0;
}

void choose_other_model(const ChatClient& client, ModelInUse& model,
                        std::vector<std::string>& refused, const ModelRefusedError& refusal,
                        std::string_view first_choice) {
  const std::string_view detail = refusal.what();
  refused.push_back(model.name);
  if (!model.is_unsaved)
    write_line(refusal_sentence(client, *model.role, model.name, refusal.is_not_chat));
  if (!first_choice.empty() &&
      std::find(refused.begin(), refused.end(), first_choice) == refused.end()) {
    write_line("代わりに「" + shown_model(client, first_choice) + "」を使います。");
    model.name = first_choice;
    model.is_unsaved = true;
    return;
  }
  const ModelListing listing = model_listing(client, refused);
  if (model.is_unsaved)
    write_line(chosen_refused_lines(client, model.name, !listing.offered.empty(), detail));
  std::string chosen = listing.offered.empty() ? typed_model_name(listing, refused, client.api_key)
                                               : pick_from_list(listing, refused, client.api_key);
  if (chosen.empty())
    throw NoModelChosen(model_refused_message(client, *model.role, model.name,
                                              example_model(client, listing.offered, refused),
                                              detail, refusal.is_not_chat));
  model.name = std::move(chosen);
  model.is_unsaved = true;
  model.is_chosen = true;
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
                                  std::string_view detail, bool is_not_chat) {
  const std::string setting = role.setting;
  return with_detail(
      joined_lines({refusal_sentence(client, role, name, is_not_chat),
                    "使うモデルは " + setting + " の設定で変えられます。",
                    "設定ファイル " + shown_line(client.facts.settings_file) +
                        " に、次のような行を書き加えてください（その行がすでにあれば書き換えて"
                        "ください）。",
                    setting + "=" + (example.empty() ? EXAMPLE_MODEL_NAME : std::string(example)),
                    "環境変数 " + setting + " が設定されている場合は、そちらが優先されます。",
                    "書き加えてから、klevarin をもう一度起動してください。"}),
      detail);
}
