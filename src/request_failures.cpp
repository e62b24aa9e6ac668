// The messages for failed requests, side by side: by failure status, by kind of transport
// failure, for replies that cannot be used, and the service's words they quote.
#include "request_failures.h"

#include "base_url.h"
#include "messages.h"
#include "text.h"

namespace {

const std::size_t MAX_SHOWN_API_MESSAGE = 400;

const char* const OTHER_SERVICE = "接続先のサービス";

// Where the key prompt follows the message and the program goes on, the advice to start it
// again (TRY_LATER) becomes advice to enter the key again.
const char* const ENTER_KEY_LATER = "しばらくしてから、もう一度APIキーを入力してください。";
const char* const LOOK_AT_THE_SERVER =
    "そのサーバーのウィンドウかログを見て、動いているか、使うモデルがダウンロードされて"
    "読み込まれているかを確認してください。";
const char* const AFTER_LOOKING = "確認してから、klevarin をもう一度起動してください。";
const char* const ENTER_KEY_AFTER_LOOKING = "確認してから、もう一度APIキーを入力してください。";
const char* const CHECK_NETWORK = "ネットワークにつながっているかを確認してください。";
// Where a reply is too large or unreadable, the base URL may name no OpenAI-compatible API.
const char* const CHECK_OPENAI_COMPATIBLE =
    "OPENAI_BASE_URL を設定している場合は、その URL が OpenAI 互換の API を指しているかを"
    "確認してください。";
const char* const MODEL_SETTINGS =
    "モデルの設定（KLEVARIN_QUESTION_MODEL と KLEVARIN_GRADING_MODEL）";
const char* const KEY_REFUSED_CAUSE = "キーが無効になったか、取り消された可能性があります。";
const char* const ENVIRONMENT_KEY_NOTE =
    "環境変数 OPENAI_API_KEY が設定されている場合は、設定ファイルよりそちらが優先されるので、"
    "環境変数のほうを新しいキーに替えてください。";
const char* const CA_PROXY =
    "会社のネットワークなどでは、独自の認証局の証明書を使うプロキシを通っていることがあります。";
const char* const NAME_YOUR_CA =
    "その CA 証明書を、ファイルなら環境変数 SSL_CERT_FILE に、証明書を集めたフォルダなら "
    "SSL_CERT_DIR に指定してください。";

// What a message says of the service and of what follows it.
struct Wording {
  std::string service;        // 「OpenAI」 or 「接続先のサービス（host）」
  std::string server;         // 「host」 as the request named it, or 接続先
  std::string host;           // 「host」, or nothing
  bool is_on_this_machine;    // the player's own server: looked at, not waited for
  bool is_base_url_set;       // the player named a base URL, which may be the fault
  const char* try_later;      // TRY_LATER, or ENTER_KEY_LATER at the key prompt
  const char* after_looking;  // AFTER_LOOKING, or ENTER_KEY_AFTER_LOOKING at the key prompt
};

Wording wording(const StartupFacts& facts, std::string_view api_key, std::string_view host,
                bool is_program_ending) {
  const std::string shown_host = hide_key(shown_line(host), api_key);
  const std::string quoted_host = shown_host.empty() ? "" : "「" + shown_host + "」";
  return {service_name(facts.base_url, api_key),
          shown_host.empty() ? "接続先" : quoted_host,
          quoted_host,
          facts.base_url.is_this_machine,
          facts.base_url.url != DEFAULT_BASE_URL,
          is_program_ending ? TRY_LATER : ENTER_KEY_LATER,
          is_program_ending ? AFTER_LOOKING : ENTER_KEY_AFTER_LOOKING};
}

std::string unusable_reply_advice(const Wording& w) {
  if (!w.is_base_url_set)
    return TRY_LATER;
  return joined_lines(
      {TRY_LATER,
       "もう一度起動しても同じ場合は、OPENAI_BASE_URL で指定した接続先が OpenAI 互換の"
       "サービスかを確認してください。",
       std::string(MODEL_SETTINGS) + "も確認してください。"});
}

}  // namespace

std::string service_name(const BaseUrl& base_url, std::string_view api_key) {
  if (base_url.profile->is_named_in_messages)
    return std::string(base_url.profile->name);
  if (base_url.host.empty())
    return OTHER_SERVICE;
  std::string shown = base_url.host;
  if (!base_url.port.empty())
    shown += ":" + base_url.port;
  return std::string(OTHER_SERVICE) + "（" + hide_key(shown_line(shown), api_key) + "）";
}

std::string api_error_message(const ServiceAnswer& answer, std::string_view api_key) {
  std::string message = shown_line(hide_key(answer.error_message, api_key));
  if (message.size() > MAX_SHOWN_API_MESSAGE) {
    std::size_t cut = MAX_SHOWN_API_MESSAGE;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
      --cut;
    message = message.substr(0, cut) + "…";
  }
  return message;
}

// ---- failure statuses

namespace {

std::string explanation_for_status(const ServiceAnswer& answer, const StartupFacts& facts,
                                   const Wording& w) {
  const std::string& service = w.service;
  const long code = answer.response.status;
  // An error sent inside a streamed reply came with a success status: no status to quote.
  const std::string status =
      answer.is_stream_error ? "" : "（状態コード " + std::to_string(code) + "）";
  if (code == 401)
    return joined_lines(
        {service + "がAPIキーを受け付けませんでした" + status + "。", KEY_REFUSED_CAUSE,
         "キーを替えるには、設定ファイル " + shown_line(facts.settings_file) +
             " の OPENAI_API_KEY の行を新しいキーに書き換えてください。",
         "または、その行を消してから klevarin をもう一度起動して、新しいキーを入力して"
         "ください。",
         ENVIRONMENT_KEY_NOTE});
  if (code == 403)
    return joined_lines(
        {service + "がこのリクエストを拒否しました" + status + "。",
         "このAPIキーにモデルの利用が許可されているか（地域による制限も含めて）を確認して"
         "ください。"});
  if (code == 429 && answer.error_code == INSUFFICIENT_QUOTA)
    return joined_lines(
        {service + "のアカウントの利用上限に達したため、リクエストが拒否されました" + status + "。",
         "待っても解消しないので、" + service + "の利用状況と請求設定を確認してください。"});
  if (code == 429)
    return joined_lines({"短い時間にリクエストが多すぎたため、" + service +
                             "のレート制限により、一時的に受け付けられませんでした" + status + "。",
                         TRY_LATER});
  if (code >= 400 && code < 500)
    return joined_lines({service + "がリクエストを受け付けませんでした" + status + "。",
                         "同じリクエストは何度送っても受け付けられないので、待っても解決しません。",
                         MODEL_SETTINGS +
                             std::string(w.is_base_url_set ? "と OPENAI_BASE_URL " : "") +
                             "を確認してください。"});
  if (code >= 500 && w.is_on_this_machine)
    return joined_lines({service + "でエラーが起きました" + status + "。",
                         service + "は、このコンピューター上で動いているサーバーです。",
                         LOOK_AT_THE_SERVER, AFTER_LOOKING});
  if (code >= 500)
    return joined_lines(
        {service + "の側で障害が起きている可能性があります" + status + "。", TRY_LATER});
  return joined_lines(
      {service + "から想定外の応答がありました" + status + "。", unusable_reply_advice(w)});
}

}  // namespace

std::string api_failure_message(const ServiceAnswer& answer, const StartupFacts& facts,
                                std::string_view api_key) {
  const Wording w = wording(facts, api_key, "", true);
  return with_detail(explanation_for_status(answer, facts, w), api_error_message(answer, api_key));
}

// ---- no response

namespace {

// The first line where the connection failed, dropped or timed out, wherever the server is.
std::string exchange_failed_line(HttpFailure failure, const Wording& w) {
  if (failure == HttpFailure::connect)
    return w.server + "に接続できませんでした（接続が拒否されたか、相手に届きませんでした）。";
  if (failure == HttpFailure::dropped)
    return w.server + "には接続できましたが、応答をすべて受け取る前に接続が切れました。";
  return w.server + "からの応答が時間内に届きませんでした。";
}

// A server on this machine is the player's own: that it is down, still loading or stopped
// part-way is for the player to look at, not to wait out or blame on the network.
std::string on_this_machine_lines(HttpFailure failure, const Wording& w) {
  const std::string on_this_machine =
      w.server + "は、このコンピューター上で動いているサーバーです。";
  if (failure == HttpFailure::connect)
    return joined_lines(
        {exchange_failed_line(failure, w), on_this_machine, LOOK_AT_THE_SERVER,
         "OPENAI_BASE_URL のポートが、そのサーバーのポートと合っているかも確認してください。",
         w.after_looking});
  return joined_lines(
      {exchange_failed_line(failure, w), on_this_machine, LOOK_AT_THE_SERVER, w.after_looking});
}

// One kind for each fix the player can make.
std::string certificate_lines(HttpFailure failure, const Wording& w) {
  const std::string failed = w.server + "のサーバー証明書を検証できませんでした。";
  if (failure == HttpFailure::certificate_host)
    return joined_lines(
        {failed, "証明書のホスト名が接続先と一致しません。",
         "OPENAI_BASE_URL を設定している場合は、そのホスト名が正しいかを確認してください。"});
  if (failure == HttpFailure::certificate_expired)
    return joined_lines({failed, "証明書の有効期限が切れているか、まだ有効になっていません。",
                         "コンピューターの日付と時刻が正しいかを確認してください。"});
  if (failure == HttpFailure::certificate_unreadable)
    return joined_lines(
        {failed, "信頼する認証局（CA）の証明書のファイルかフォルダを読み込めませんでした。",
         "環境変数 SSL_CERT_FILE（ファイル）や SSL_CERT_DIR（フォルダ）が、読めるファイルや"
         "フォルダを指しているかを確認してください。"});
  return joined_lines({failed, CA_PROXY, NAME_YOUR_CA});
}

std::string no_response_lines(HttpFailure failure, const Wording& w) {
  const std::string through_proxy_failed =
      "プロキシを経由して" + w.server + "に接続できませんでした。";
  switch (failure) {
    case HttpFailure::certificate_host:
    case HttpFailure::certificate_expired:
    case HttpFailure::certificate_unreadable:
    case HttpFailure::certificate:
      return certificate_lines(failure, w);
    case HttpFailure::resolve:
      return joined_lines(
          {"ホスト名" + w.host + "から接続先のアドレスを調べられませんでした（名前解決の失敗）。",
           CHECK_NETWORK,
           "OPENAI_BASE_URL を設定している場合は、そのホスト名が正しいかも確認してください。"});
    case HttpFailure::connect:
      return joined_lines(
          {exchange_failed_line(HttpFailure::connect, w), CHECK_NETWORK,
           "OPENAI_BASE_URL を設定している場合は、そのアドレスとポートでサーバーが動いているかも"
           "確認してください。"});
    case HttpFailure::tls:
      return joined_lines(
          {w.server + "との暗号化された接続（TLS）を確立できませんでした。",
           "ネットワークやプロキシが通信を妨げていないかを確認してください。",
           "OPENAI_BASE_URL を設定している場合は、そのサーバーが https に対応しているかも確認して"
           "ください。"});
    case HttpFailure::proxy:
      return joined_lines(
          {through_proxy_failed,
           "環境変数 https_proxy（または HTTPS_PROXY、all_proxy。http:// の URL では http_proxy）に"
           "書いたプロキシのアドレスが正しいかを確認してください。",
           "そのプロキシが動いているかも確認してください。"});
    case HttpFailure::proxy_auth:
      return joined_lines({through_proxy_failed, "プロキシがユーザー名とパスワードを求めています。",
                           "プロキシの URL にユーザー名とパスワードを書き加えてください"
                           "（例: https_proxy=http://USER:PASS@host:port）。"});
    case HttpFailure::dropped:
      return joined_lines({exchange_failed_line(HttpFailure::dropped, w), w.try_later});
    case HttpFailure::timeout:
      return joined_lines(
          {exchange_failed_line(HttpFailure::timeout, w), CHECK_NETWORK, w.try_later});
    case HttpFailure::too_large:
      return joined_lines({w.server + "からの応答が大きすぎるため（上限は " +
                               std::to_string(MAX_BODY_BYTES >> 20) +
                               " MiB です）、受け取りを中止しました。",
                           w.try_later, CHECK_OPENAI_COMPATIBLE});
    case HttpFailure::unreadable:
      return joined_lines({w.server + "が想定外の形式で応答したため、読み取れませんでした。",
                           w.try_later, CHECK_OPENAI_COMPATIBLE});
    default:
      return joined_lines({w.server + "との通信に失敗しました。",
                           "ネットワーク接続とプロキシの設定を確認してください。"});
  }
}

// A plain-http connection that would have left this machine.
std::string not_this_machine_lines(const std::string& address, const Wording& w) {
  return joined_lines(
      {w.server + "への http:// の接続がこのコンピューターの外のアドレス（" + address +
           "）に向かったため、接続しませんでした。",
       "http:// ではAPIキーが暗号化されずに送られるので、このコンピューター上のサーバーに"
       "だけ接続します。",
       "ほかのサーバーには https:// の URL を使ってください。",
       "http_proxy などのプロキシの設定も確認してください。"});
}

}  // namespace

std::string transport_failure_message(const HttpResponse& response, const StartupFacts& facts,
                                      std::string_view api_key, bool is_program_ending) {
  const Wording w = wording(facts, api_key, response.host, is_program_ending);
  const HttpFailure failure = response.failure;
  // libcurl's words add nothing where the program itself stopped the transfer.
  if (failure == HttpFailure::connect && !response.refused_address.empty())
    return not_this_machine_lines(hide_key(shown_line(response.refused_address), api_key), w);
  if (failure == HttpFailure::too_large || failure == HttpFailure::unreadable)
    return no_response_lines(failure, w);
  const bool is_looked_at =
      w.is_on_this_machine && (failure == HttpFailure::connect || failure == HttpFailure::dropped ||
                               failure == HttpFailure::timeout);
  const std::string explanation =
      is_looked_at ? on_this_machine_lines(failure, w) : no_response_lines(failure, w);
  return with_detail(explanation, hide_key(response.error, api_key));
}

// ---- the key check

std::string unchecked_key_message(const HttpResponse& response, const StartupFacts& facts,
                                  std::string_view api_key) {
  const std::string not_checked =
      "APIキーを確認できませんでした。キー自体は正しい可能性があります。";
  if (!response.received)
    return joined_lines({not_checked, transport_failure_message(response, facts, api_key, false)});
  return service_name(facts.base_url, api_key) + "から想定外の応答（状態コード " +
         std::to_string(response.status) + "）があったため、" + not_checked;
}

// ---- replies that cannot be used

std::string unreadable_reply_message(const StartupFacts& facts, std::string_view api_key) {
  const Wording w = wording(facts, api_key, "", true);
  return joined_lines({w.service + "が想定外の形式で応答したため、読み取れませんでした。",
                       unusable_reply_advice(w)});
}

std::string reply_without_text_message(const StartupFacts& facts, std::string_view api_key) {
  const Wording w = wording(facts, api_key, "", true);
  return joined_lines(
      {w.service + "の応答に、表示できる文章が含まれていませんでした。", unusable_reply_advice(w)});
}

// ---- the start

std::string http_setup_failure_message() {
  return joined_lines({"通信ライブラリ（libcurl）を初期化できませんでした。", TRY_LATER});
}
