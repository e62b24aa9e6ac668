// The messages for failed chat requests: the service's own words from an error body, the
// explanation and advice for each status, and whether a failure refuses the model.
#include "chat_errors.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "json_text.h"
#include "settings.h"
#include "text.h"

namespace {

const std::size_t MAX_SHOWN_API_MESSAGE = 400;
const char* const MODEL_NOT_FOUND = "model_not_found";

const char* const KEY_REFUSED_CAUSE = "キーが無効になったか、取り消された可能性があります。";
const char* const REPLACE_KEY_ADVICE =
    "OPENAI_API_KEY の行を新しいキーに書き換えるか、その行を消してから起動し直して新しいキーを"
    "入力してください。";
const char* const ENVIRONMENT_KEY_NOTE =
    "環境変数 OPENAI_API_KEY が設定されている場合は、ファイルよりそちらが優先されるので、"
    "環境変数のほうを替えてください。";

}  // namespace

std::string api_error_code(const std::string& response_body) {
  std::optional<ReplyFields> fields = read_reply_fields(response_body);
  return fields ? fields->error_code.value_or("") : "";
}

std::string api_error_message(const std::string& response_body, const std::string& api_key) {
  std::optional<ReplyFields> fields = read_reply_fields(response_body);
  std::string message = fields ? std::move(fields->error_message).value_or("") : "";
  fields.reset();
  // One step at a time, so that a message of megabytes is held at most twice.
  message = hide_key(message, api_key);
  message = display_text(message);
  message = strip(message);
  if (message.size() > MAX_SHOWN_API_MESSAGE) {
    std::size_t cut = MAX_SHOWN_API_MESSAGE;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
      --cut;
    message = message.substr(0, cut) + "…";
  }
  return message;
}

bool is_model_refused(const HttpResponse& response) {
  return response.received &&
         (response.status == 404 || api_error_code(response.body) == MODEL_NOT_FOUND);
}

namespace {

std::string settings_file_path() {
  try {
    return display_text(expand_home(ENV_FILE));
  } catch (const std::runtime_error&) {
    return std::string(ENV_FILE);
  }
}

bool is_base_url_set() {
  const char* base_url = std::getenv("OPENAI_BASE_URL");
  return base_url != nullptr && *base_url != '\0';
}

}  // namespace

// Advice for a service that answers what the program cannot use.
std::string unusable_reply_advice() {
  std::string advice = "しばらくしてからもう一度お試しください。";
  if (is_base_url_set())
    advice +=
        "続く場合は、OPENAI_BASE_URL で指定した接続先が OpenAI "
        "互換のサービスか、モデルの設定が正しいかを確認してください。";
  return advice;
}

namespace {

std::string status_text(long status) {
  return "（HTTP " + std::to_string(status) + "）";
}

std::string explanation_for_status(const HttpResponse& response) {
  long status = response.status;
  if (status == 401)
    return "OpenAI API がAPIキーを受け付けませんでした" + status_text(status) + "。" +
           KEY_REFUSED_CAUSE + "キーを替えるには、設定ファイル " + settings_file_path() + " の " +
           REPLACE_KEY_ADVICE + ENVIRONMENT_KEY_NOTE;
  if (status == 403)
    return "OpenAI API がこのリクエストを拒否しました" + status_text(status) +
           "。このAPIキーでモデルを利用できるか（権限・地域）を確認してください。";
  if (status == 429 && api_error_code(response.body) == INSUFFICIENT_QUOTA)
    return "OpenAI のアカウントの利用枠（クォータ）を使い切ったため、リクエストが拒否されました" +
           status_text(status) +
           "。待っても解消しないので、OpenAI の利用状況と請求設定を確認してください。";
  if (status == 429)
    return "短い時間にリクエストが多すぎたため、OpenAI API に一時的に制限されました" +
           status_text(status) + "。少し時間をおいてから、もう一度お試しください。";
  if (status >= 400 && status < 500)
    return "OpenAI API がリクエストを受け付けませんでした" + status_text(status) +
           "。同じリクエストは何度送っても受け付けられないので、待っても解決しません。モデルの設定"
           "（KLEVARIN_QUESTION_MODEL と KLEVARIN_GRADING_MODEL）" +
           (is_base_url_set() ? std::string("と OPENAI_BASE_URL ") : std::string()) +
           "を確認してください。";
  if (status >= 500)
    return "OpenAI API のサービス側で障害が起きている可能性があります" + status_text(status) +
           "。しばらくしてからもう一度お試しください。";
  return "OpenAI API から想定外の応答がありました" + status_text(status) + "。" +
         unusable_reply_advice();
}

}  // namespace

std::string api_failure_message(const HttpResponse& response, const std::string& api_key) {
  return with_detail(explanation_for_status(response), api_error_message(response.body, api_key));
}
