// The messages for failed chat requests: the service's own words from an error body, the
// explanation and advice for each status, and whether a failure refuses the model.
#include "chat_errors.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "base_url.h"
#include "json_text.h"
#include "settings.h"
#include "text.h"
#include "transport_failure.h"

namespace {

// Counted in bytes of UTF-8, not characters: about 133 Japanese characters of three bytes. The "…"
// added after a cut comes on top.
const std::size_t MAX_SHOWN_API_MESSAGE = 400;
const char* const MODEL_NOT_FOUND = "model_not_found";

const char* const KEY_REFUSED_CAUSE = "キーが無効になったか、取り消された可能性があります。";
const char* const ENVIRONMENT_KEY_NOTE =
    "環境変数 OPENAI_API_KEY が設定されている場合は、設定ファイルよりそちらが優先されるので、"
    "環境変数のほうを新しいキーに替えてください。";
// Tells the player to start the program again, not to repeat a step, because the program has ended
// by the time this is read.
const char* const TRY_LATER = "しばらくしてから klevarin をもう一度起動してください。";
// Ends without a particle, so that each caller can go on with its own: "も確認" after other advice,
// "を確認" or "と OPENAI_BASE_URL" in the 4xx message.
const char* const MODEL_SETTINGS = "モデルの設定（KLEVARIN_QUESTION_MODEL と KLEVARIN_GRADING_MODEL）";

}  // namespace

// A body that cannot be read and one without a code both give "", so callers can compare the
// result without checking first.
std::string api_error_code(const std::string& response_body) {
  std::optional<ReplyFields> fields = read_reply_fields(response_body);
  return fields ? fields->error_code.value_or("") : "";
}

// The key is hidden before the text is shortened. The other way round, a cut through the key would
// leave its first part, which no longer matches and would be shown.
std::string api_error_message(const std::string& response_body, const std::string& api_key) {
  std::optional<ReplyFields> fields = read_reply_fields(response_body);
  std::string message = fields ? std::move(fields->error_message).value_or("") : "";
  // The message has been moved out, so this frees whatever else was read from the body before the
  // copies below are made.
  fields.reset();
  // One step at a time, so that a message of megabytes is held at most twice.
  message = hide_key(message, api_key);
  message = display_text(message);
  message = strip(message);
  if (message.size() > MAX_SHOWN_API_MESSAGE) {
    std::size_t cut = MAX_SHOWN_API_MESSAGE;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the start of one.
    // With 200 three-byte characters, byte 400 is the second of its character and the cut goes to
    // 399, keeping 133 whole ones. The size check above makes message[cut] valid, and cut > 0 ends
    // the search in a text of continuation bytes alone.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
      --cut;
    message = message.substr(0, cut) + "…";
  }
  return message;
}

// Without a response there is nothing to judge, so that is no refusal. A 404 is enough by itself
// and skips reading the body; any other status needs the exact code.
bool is_model_refused(const HttpResponse& response) {
  return response.received &&
         (response.status == 404 || api_error_code(response.body) == MODEL_NOT_FOUND);
}

namespace {

// If the home directory cannot be expanded, the path is shown as it is written in the settings. An
// exception here would replace the message about the failed request.
std::string settings_file_path() {
  try {
    return display_text(expand_home(ENV_FILE));
  } catch (const std::runtime_error&) {
    return std::string(ENV_FILE);
  }
}

// A variable that is set but empty counts as not set. The environment is read at each call, so a
// change shows in the next message.
bool is_base_url_set() {
  const char* base_url = std::getenv("OPENAI_BASE_URL");
  return base_url != nullptr && *base_url != '\0';
}

}  // namespace

std::string unusable_reply_advice() {
  std::string advice = TRY_LATER;
  // Doubts about compatibility and model names make sense only for an address the user chose, so
  // without one the advice is just to start again later.
  if (is_base_url_set())
    advice += std::string("\nもう一度起動しても同じ場合は、OPENAI_BASE_URL で指定した接続先が OpenAI 互換のサービスかを"
                          "確認してください。\n") +
              MODEL_SETTINGS + "も確認してください。";
  return advice;
}

std::string unreadable_reply_message(std::string_view api_key) {
  return service_name(api_key) + "が想定外の形式で応答したため、読み取れませんでした。\n" +
         unusable_reply_advice();
}

// For a body that could be read but holds no content, as opposed to unreadable_reply_message,
// where the body itself made no sense.
std::string reply_without_text_message(std::string_view api_key) {
  return service_name(api_key) + "の応答に、表示できる文章が含まれていませんでした。\n" +
         unusable_reply_advice();
}

namespace {

std::string status_text(long status) {
  return "（状態コード " + std::to_string(status) + "）";
}

// Gives two ways to replace the key, then the note on the environment variable, without which an
// edit of the file would seem to have no effect.
std::string key_refused_explanation(const std::string& service, long status) {
  return service + "がAPIキーを受け付けませんでした" + status_text(status) + "。\n" +
         KEY_REFUSED_CAUSE + "\nキーを替えるには、設定ファイル " + settings_file_path() +
         " の OPENAI_API_KEY の行を新しいキーに書き換えてください。\n"
         "または、その行を消してから klevarin をもう一度起動して、新しいキーを入力してください。\n" +
         ENVIRONMENT_KEY_NOTE;
}

// The order of the checks matters, as the first match returns: 401, 403 and both kinds of 429 must
// come before the general 4xx branch, and a server on this machine before the general 5xx one.
std::string explanation_for_status(const HttpResponse& response, std::string_view api_key) {
  const std::string service = service_name(api_key);
  long status = response.status;
  if (status == 401)
    return key_refused_explanation(service, status);
  if (status == 403)
    return service + "がこのリクエストを拒否しました" + status_text(status) +
           "。\nこのAPIキーにモデルの利用が許可されているか（地域による制限も含めて）を確認してください。";
  // The exhausted quota comes before the plain 429, whose advice to wait would be wrong for it.
  // The body is read only for this status.
  if (status == 429 && api_error_code(response.body) == INSUFFICIENT_QUOTA)
    return service + "のアカウントの利用上限に達したため、リクエストが拒否されました" +
           status_text(status) + "。\n待っても解消しないので、" + service +
           "の利用状況と請求設定を確認してください。";
  if (status == 429)
    return "短い時間にリクエストが多すぎたため、" + service +
           "のレート制限により、一時的に受け付けられませんでした" + status_text(status) + "。\n" +
           TRY_LATER;
  // Left for here are statuses such as 400, 404 and 422. The base URL is named only when it is
  // set, between the model settings and the verb.
  if (status >= 400 && status < 500)
    return service + "がリクエストを受け付けませんでした" + status_text(status) +
           "。\n同じリクエストは何度送っても受け付けられないので、待っても解決しません。\n" +
           MODEL_SETTINGS +
           (is_base_url_set() ? std::string("と OPENAI_BASE_URL ") : std::string()) +
           "を確認してください。";
  // A server on the user's own computer will not mend itself with time, so the advice is to look
  // at it instead of waiting.
  if (status >= 500 && is_service_on_this_machine())
    return service + "でエラーが起きました" + status_text(status) + "。\n" + service +
           "は、このコンピューター上で動いているサーバーです。\n" + LOOK_AT_THE_SERVER + "\n" +
           AFTER_LOOKING;
  if (status >= 500)
    return service + "の側で障害が起きている可能性があります" + status_text(status) + "。\n" +
           TRY_LATER;
  // Reached by statuses outside 400 to 599, such as a 302 redirect.
  return service + "から想定外の応答がありました" + status_text(status) + "。\n" +
         unusable_reply_advice();
}

}  // namespace

// The service's own words go last, after the explanation, and have the key removed.
std::string api_failure_message(const HttpResponse& response, const std::string& api_key) {
  return with_detail(explanation_for_status(response, api_key), api_error_message(response.body, api_key));
}
