// Choosing another model in the dialogue when the service refuses one: the list, the prompt, the
// save, and the message when the player chooses none.
#include "model_choice.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "console.h"
#include "env_file.h"
#include "json_text.h"
#include "messages.h"
#include "model_list.h"
#include "request_failures.h"
#include "startup_facts.h"
#include "text.h"

namespace {

const char* const LIST_TITLE = "代わりに使うモデルを選んでください：";
const char* const NO_LIST = "代わりに使えるモデルの一覧を表示できませんでした。";
const char* const NOTHING_LEFT = "一覧には、ほかに使えるモデルがありませんでした。";
const char* const NAME_NOT_SHOWN = "画面に表示できない文字を含む名前は使えません。";
const char* const CHOOSE_ANOTHER = "ほかのモデルを選んでください。";
const char* const NAME_TOO_LONG = "100 バイトを超える名前は使えません。";
const char32_t FULL_WIDTH_ZERO = U'\uFF10';
// After the service's name, where models are the player's deployments.
const char* const MODELS_ARE_DEPLOYMENTS =
    " では、モデルを、自分で作ったデプロイの名前（デプロイ名）で指定します。";

// The words for a name the player types: a model's name, or where the service's models are the
// player's deployments (Azure OpenAI), a deployment name.
struct NameWords {
  const char* example;         // the value in the line to copy
  const char* prompt;          // the prompt for a typed name
  const char* digits_no_name;  // digits typed where no list was shown
  const char* check_the_name;  // after a typed name that was refused
  const char* type_another;    // after a name that was refused before
};
const NameWords MODEL_NAME_WORDS = {
    "モデル名",
    "代わりに使うモデルの名前を入力してください（何も入力せずに Enter を押すと終了します）: ",
    "一覧はないので、番号ではなく、モデルの名前を入力してください。",
    "モデルの名前が正しいかを確認してください。", "ほかのモデルの名前を入力してください。"};
const NameWords DEPLOYMENT_NAME_WORDS = {
    "デプロイ名",
    "代わりに使うデプロイ名を入力してください（何も入力せずに Enter を押すと終了します）: ",
    "番号ではなく、デプロイ名を入力してください。", "デプロイ名が正しいかを確認してください。",
    "ほかのデプロイ名を入力してください。"};

const NameWords& name_words(const ChatClient& client) {
  return client.facts.base_url.profile->is_model_a_deployment ? DEPLOYMENT_NAME_WORDS
                                                              : MODEL_NAME_WORDS;
}

// A model's name as the messages show it: one line, the key hidden.
std::string shown_model(const ChatClient& client, std::string_view name) {
  return shown_line(hide_key(name, client.api_key));
}

// Why the service may have refused the model, as far as the player can act on it: a model that
// cannot chat is of no use here, a deployment may be missing, a server of the player's own has
// only the models downloaded to it, and some services (OpenRouter) serve their free models only as
// the account's privacy setting allows.
std::string refusal_reason(const ChatClient& client, std::string_view name, bool is_not_chat) {
  const ServiceProfile& profile = *client.facts.base_url.profile;
  if (is_not_chat)
    return "会話には使えない種類のモデルです";
  if (profile.is_model_a_deployment)
    return "その名前のデプロイがない可能性があります";
  if (profile.is_players_server)
    return "そのサーバーにダウンロードされていないか、読み込まれていない可能性があります";
  if (!profile.free_model_suffix.empty() && name.ends_with(profile.free_model_suffix))
    return "無料のモデルを使えるかは、" + std::string(profile.name) +
           " のアカウントのプライバシー設定で決まります";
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
  if (client.facts.base_url.profile->is_players_server && !is_not_chat && name != role.default_name)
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
  listing.offered = offered_models(std::move(*entries), std::time(nullptr), refused, client.api_key,
                                   client.facts.base_url.profile->later_models);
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
// `digits_problem`, and a name refused before what else to type (`words`).
std::string typed_name_problem(const std::string& answer, const std::vector<std::string>& refused,
                               std::string_view api_key, std::string_view digits_problem,
                               const NameWords& words) {
  if (for_each_digit(answer, [](unsigned) { return true; }))
    return std::string(digits_problem);
  if (answer.size() > MAX_MODEL_ID_BYTES)
    return NAME_TOO_LONG;
  if (!is_shown_as_is(answer))
    return NAME_NOT_SHOWN;
  if (std::find(refused.begin(), refused.end(), answer) != refused.end())
    return "「" + shown_line(hide_key(answer, api_key)) + "」は、すでに使えませんでした。" +
           words.type_another;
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
    std::string problem =
        typed_name_problem(name, refused, api_key, wrong_number, MODEL_NAME_WORDS);
    if (problem.empty())
      return name;
    write_line(problem);
  }
}

// A model name (or a deployment name) as the player types it, asked for until it may name a
// model to try; empty when the player gives none.
std::string typed_model_name(const ChatClient& client, const ModelListing& listing,
                             const std::vector<std::string>& refused) {
  const ServiceProfile& profile = *client.facts.base_url.profile;
  const NameWords& words = name_words(client);
  if (profile.is_model_a_deployment)
    write_line(std::string(profile.name) + MODELS_ARE_DEPLOYMENTS);
  else
    write_line(listing.is_had ? NOTHING_LEFT : NO_LIST);
  for (;;) {
    std::string answer = answer_or_end(words.prompt).value_or("");
    if (answer.empty())
      return answer;
    answer = listed_id_for(answer, listing.listed);
    std::string problem =
        typed_name_problem(answer, refused, client.api_key, words.digits_no_name, words);
    if (problem.empty())
      return answer;
    write_line(problem);
  }
}

// The model that the line to copy names: the first offered, or one that the service's row names.
std::string example_model(const ChatClient& client, const std::vector<std::string>& offered,
                          const std::vector<std::string>& refused) {
  if (!offered.empty())
    return offered.front();
  const std::string example(client.facts.base_url.profile->example_model);
  if (!example.empty() && std::find(refused.begin(), refused.end(), example) == refused.end())
    return example;
  return "";
}

// The player's own choice refused too: one line and the service's words. Without a list the
// name was typed, and may be mistyped.
std::string chosen_refused_lines(const ChatClient& client, std::string_view name, bool is_listed,
                                 std::string_view detail) {
  return with_detail("「" + shown_model(client, name) + "」も、" +
                         service_name(client.facts.base_url, client.api_key) +
                         "で使えませんでした。" +
                         (is_listed ? CHOOSE_ANOTHER : name_words(client).check_the_name),
                     detail);
}

}  // namespace

std::string listed_id_for(const std::string& typed, const std::vector<std::string>& listed) {
  for (const std::string& id : listed)
    if (id == typed)
      return id;
  for (const std::string& id : listed)
    if (without_model_prefix(id) == without_model_prefix(typed))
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
  // A service whose models are deployments lists base models, which are no names to send.
  const ModelListing listing = client.facts.base_url.profile->is_model_a_deployment
                                   ? ModelListing{}
                                   : model_listing(client, refused);
  if (model.is_unsaved)
    write_line(chosen_refused_lines(client, model.name, !listing.offered.empty(), detail));
  std::string chosen = listing.offered.empty() ? typed_model_name(client, listing, refused)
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
      joined_lines(
          {refusal_sentence(client, role, name, is_not_chat),
           "使うモデルは " + setting + " の設定で変えられます。",
           "設定ファイル " + shown_line(client.facts.settings_file) +
               " に、次のような行を書き加えてください（その行がすでにあれば書き換えて"
               "ください）。",
           setting + "=" + (example.empty() ? name_words(client).example : std::string(example)),
           "環境変数 " + setting + " が設定されている場合は、そちらが優先されます。",
           "書き加えてから、klevarin をもう一度起動してください。"}),
      detail);
}
