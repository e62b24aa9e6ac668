// The API key: its form for the service in use, the live check against the service, and the
// prompt that asks until a key is accepted and saved.
#include "input_key2.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base_url.h"
#include "chat_client.h"
#include "console.h"
#include "env_file.h"
#include "files.h"
#include "http_client.h"
#include "request_failures.h"
#include "settings.h"
#include "text.h"

namespace {

const std::string_view SECRET_KEY_PREFIX = "sk-";
// Other services' keys are 35 characters (DeepSeek's) to a few hundred long; 8 still lets a
// self-hosted server take a made-up key, and 512 keeps a pasted paragraph out of the header.
const std::size_t OTHER_KEY_MIN_LENGTH = 8;
const std::size_t OTHER_KEY_MAX_LENGTH = 512;

const char* const PROMPT_KEY = "OpenAIのAPIキーを入力してください：";
const char* const SAVED_KEY_ACCEPTED = "保存されたAPIキーが確認されました。アクセスを許可します。";
const char* const SAVED_KEY_REFUSED =
    "保存されたAPIキーは形式は正しいですが、無効です。再入力してください。";
const char* const KEY_MALFORMED = "無効なAPIキーです。形式を確認してください。";
const char* const KEY_REFUSED = "APIキーの形式は正しいですが、無効です。もう一度確認してください。";
const char* const KEY_SAVED = "APIキーが保存されました。アクセスを許可します。";
const char* const KEY_ACCEPTED_NOT_SAVED = "に受け付けられましたが、保存できませんでした。\n";

bool is_lower_letter(char c) {
  return c >= 'a' && c <= 'z';
}

bool is_last_segment_char(char c) {
  return is_lower_letter(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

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

bool is_api_key_well_formed_for(std::string_view key, std::string_view base_url) {
  return is_openai_key_host(base_url) ? is_api_key_well_formed(key)
                                      : is_other_api_key_well_formed(key);
}

bool is_api_key_valid(std::string_view key, const StartupFacts& facts) {
  HttpResponse response = request_model_list(facts.base_url, key, ModelListUse::key_check);
  // The refusal on standard output reads as if the key were wrong; where the service never
  // judged the key, say what really failed.
  if (!response.received || (response.status != 200 && response.status != 401 &&
                             response.status != 403))
    std::cerr << unchecked_key_message(response, facts, key) << std::endl;
  return response.received && response.status == 200;
}

std::string get_or_prompt_api_key(const StartupFacts& facts) {
  const std::string& env_file = facts.settings_file;
  make_private_directories(facts.settings_folder);
  create_private_file_if_missing(env_file);
  merge_env_file(env_file);
  // A key of another service's form is never sent to OpenAI, whichever host it was saved for.
  const std::string& base_url = facts.base_url;

  const std::string api_key_name(API_KEY_NAME);
  const char* saved = std::getenv(api_key_name.c_str());
  if (saved != nullptr && *saved != '\0' && is_api_key_well_formed_for(saved, base_url)) {
    std::string saved_key = saved;
    if (is_api_key_valid(saved_key, facts)) {
      write_line(SAVED_KEY_ACCEPTED);
      return saved_key;
    }
    write_line(SAVED_KEY_REFUSED);
  }
  for (;;) {
    // A line too long for any key is malformed like any other.
    std::optional<std::string> typed = read_hidden_line(PROMPT_KEY);
    std::string key = typed ? strip(*typed) : std::string();
    if (!typed || !is_api_key_well_formed_for(key, base_url)) {
      write_line(KEY_MALFORMED);
      continue;
    }
    if (!is_api_key_valid(key, facts)) {
      write_line(KEY_REFUSED);
      continue;
    }
    try {
      set_env_file_value(env_file, API_KEY_NAME, key);
    } catch (const std::runtime_error& error) {
      // The player should know that the key itself is good and only the file is in the way.
      throw std::runtime_error("APIキーは" + service_name(base_url, key) + KEY_ACCEPTED_NOT_SAVED +
                               error.what());
    }
    write_line(KEY_SAVED);
    return key;
  }
}
