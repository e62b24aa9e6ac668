// The API key: its form for the service in use, the live check against the service, and the
// prompt that asks until a key is accepted and saved.
#include "input_key2.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "chat_client.h"
#include "console.h"
#include "env_file.h"
#include "files.h"
#include "http_client.h"
#include "messages.h"
#include "request_failures.h"
#include "settings.h"
#include "text.h"

namespace {

const std::string_view SECRET_KEY_PREFIX = "sk-";
// Other services' keys are 35 characters (DeepSeek's) to a few hundred long; 8 still lets a
// self-hosted server take a made-up key, and 512 keeps a pasted paragraph out of the header.
const std::size_t OTHER_KEY_MIN_LENGTH = 8;
const std::size_t OTHER_KEY_MAX_LENGTH = 512;

const char* const PROMPT_KEY_END = "のAPIキーを入力してください：";
const char* const SAVED_KEY_ACCEPTED = "保存されたAPIキーが確認されました。アクセスを許可します。";
const char* const SAVED_KEY_REFUSED =
    "保存されたAPIキーは形式は正しいですが、無効です。再入力してください。";
const char* const KEY_MALFORMED = "無効なAPIキーです。形式を確認してください。";
const char* const KEY_REFUSED = "APIキーの形式は正しいですが、無効です。もう一度確認してください。";
const char* const KEY_SAVED = "APIキーが保存されました。アクセスを許可します。";
const char* const KEY_ACCEPTED_NOT_SAVED = "に受け付けられましたが、保存できませんでした。";

bool is_lower_letter(char c) {
  return c >= 'a' && c <= 'z';
}

bool is_last_segment_char(char c) {
  return is_lower_letter(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string key_prompt(const ServiceProfile& profile) {
  return std::string(profile.name) + PROMPT_KEY_END;
}

bool is_api_key_well_formed(std::string_view key) {
  if (!key.starts_with(SECRET_KEY_PREFIX))
    return false;
  std::size_t i = SECRET_KEY_PREFIX.size();
  std::size_t first_segment_start = i;
  while (i < key.size() && is_lower_letter(key[i]))
    ++i;
  if (i == first_segment_start || i == key.size() || key[i] != '-')
    return false;
  ++i;
  if (i == key.size())
    return false;
  for (; i < key.size(); ++i) {
    if (!is_last_segment_char(key[i]))
      return false;
  }
  return true;
}

bool is_other_api_key_well_formed(std::string_view key) {
  if (key.size() < OTHER_KEY_MIN_LENGTH || key.size() > OTHER_KEY_MAX_LENGTH)
    return false;
  for (char c : key) {
    if (c < '!' || c > '~')
      return false;
  }
  return true;
}

bool is_api_key_well_formed_for(std::string_view key, const ServiceProfile& profile) {
  return profile.key_form == KeyForm::openai ? is_api_key_well_formed(key)
                                             : is_other_api_key_well_formed(key);
}

KeyCheck check_api_key(std::string_view key, const StartupFacts& facts) {
  ServiceAnswer answer = request_model_list(facts.base_url, key, ModelListUse::key_check);
  KeyCheck check{KeyVerdict::unchecked, answer.response};
  const long status = check.response.received ? check.response.status : 0;
  if (status == 200)
    check.verdict = KeyVerdict::accepted;
  else if (status == 401 || status == 403)
    check.verdict = KeyVerdict::refused;
  else if (status == 400 && is_key_refused_reason(answer.error_reason)) {
    check.verdict = KeyVerdict::refused;
    check.words = api_error_message(answer, key);
  }
  return check;
}

bool is_api_key_valid(const KeyCheck& check, std::string_view key, const StartupFacts& facts) {
  // The refusal on standard output reads as if the key were wrong; where the service never
  // judged the key, say what really failed.
  if (check.verdict == KeyVerdict::unchecked)
    std::cerr << unchecked_key_message(check.response, facts, key) << std::endl;
  return check.verdict == KeyVerdict::accepted;
}

namespace {

// The refusal's line, and the service's words where they tell why.
void write_refusal(const char* line, const KeyCheck& check) {
  write_line(with_detail(line, check.words));
}

// The settings folder and file made where missing, and the file merged (the second merge: the
// key is looked up as the file holds it now).
void prepare_settings_file(const StartupFacts& facts) {
  make_private_directories(facts.settings_folder);
  create_private_file_if_missing(facts.settings_file);
  merge_env_file(facts.settings_file);
}

// The saved key (from the file or the environment) when it is well formed and accepted; empty
// when there is none. A key of another service's form is never sent to OpenAI, whichever host
// it was saved for.
std::string accepted_saved_key(const StartupFacts& facts) {
  const std::string api_key_name(API_KEY_NAME);
  const char* saved = std::getenv(api_key_name.c_str());
  if (saved == nullptr || *saved == '\0' ||
      !is_api_key_well_formed_for(saved, *facts.base_url.profile))
    return "";
  std::string saved_key = saved;
  const KeyCheck check = check_api_key(saved_key, facts);
  if (is_api_key_valid(check, saved_key, facts)) {
    write_line(SAVED_KEY_ACCEPTED);
    return saved_key;
  }
  write_refusal(SAVED_KEY_REFUSED, check);
  return "";
}

// A key typed at the prompt, asked for until one is well formed and accepted.
std::string accepted_typed_key(const StartupFacts& facts) {
  for (;;) {
    // A line too long for any key is malformed like any other.
    std::optional<std::string> typed = read_hidden_line(key_prompt(*facts.base_url.profile));
    std::string key = typed ? strip(*typed) : std::string();
    if (!typed || !is_api_key_well_formed_for(key, *facts.base_url.profile)) {
      write_line(KEY_MALFORMED);
      continue;
    }
    const KeyCheck check = check_api_key(key, facts);
    if (is_api_key_valid(check, key, facts))
      return key;
    write_refusal(KEY_REFUSED, check);
  }
}

// Saves an accepted key. The player should know that the key itself is good and only the file
// is in the way.
void save_key(const StartupFacts& facts, const std::string& key) {
  try {
    set_env_file_value(facts.settings_file, API_KEY_NAME, key);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(joined_lines(
        {"APIキーは" + service_name(facts.base_url, key) + KEY_ACCEPTED_NOT_SAVED, error.what()}));
  }
}

}  // namespace

std::string get_or_prompt_api_key(const StartupFacts& facts) {
  prepare_settings_file(facts);
  std::string key = accepted_saved_key(facts);
  if (!key.empty())
    return key;
  key = accepted_typed_key(facts);
  save_key(facts, key);
  write_line(KEY_SAVED);
  return key;
}
