// Transport failures explained: the Japanese message for each kind of failure that left a
// request without a response.
#include "transport_failure.h"

#include "base_url.h"
#include "text.h"

const char LOOK_AT_THE_SERVER[] =
    "そのサーバーのウィンドウかログを見て、動いているか、使うモデルがダウンロードされて"
    "読み込まれているかを確認してください。";
const char AFTER_LOOKING[] = "確認してから、klevarin をもう一度起動してください。";

namespace {

// A message's lines, up to null: what happened, then what to do. In them {server} stands for
// 「host」 (or 接続先), {host} for 「host」 (or nothing), {address} for the refused address and
// {limit} for the reply-size bound.
struct FailureText {
  HttpFailure failure;
  const char* lines[5];
  bool keep_detail;
};

const char CHECK_NETWORK[] = "ネットワークにつながっているかを確認してください。";
const char START_AGAIN_LATER[] = "しばらくしてから klevarin をもう一度起動してください。";
// The same advice where the key prompt follows the message and the program goes on.
const char ENTER_KEY_AGAIN_LATER[] = "しばらくしてから、もう一度APIキーを入力してください。";
const char ENTER_KEY_AFTER_LOOKING[] = "確認してから、もう一度APIキーを入力してください。";
const char CERTIFICATE_FAILED[] = "{server}のサーバー証明書を検証できませんでした。";
const char CA_PROXY[] =
    "会社のネットワークなどでは、独自の認証局の証明書を使うプロキシを通っていることがあります。";
const char NAME_YOUR_CA[] =
    "その CA 証明書を、ファイルなら環境変数 SSL_CERT_FILE に、証明書を集めたフォルダなら "
    "SSL_CERT_DIR に指定してください。";
const char THROUGH_PROXY_FAILED[] = "プロキシを経由して{server}に接続できませんでした。";

const FailureText FAILURE_TEXTS[] = {
    {HttpFailure::resolve,
     {"ホスト名{host}から接続先のアドレスを調べられませんでした（名前解決の失敗）。", CHECK_NETWORK,
      "OPENAI_BASE_URL を設定している場合は、そのホスト名が正しいかも確認してください。"},
     true},
    {HttpFailure::connect,
     {"{server}に接続できませんでした（接続が拒否されたか、相手に届きませんでした）。",
      CHECK_NETWORK,
      "OPENAI_BASE_URL を設定している場合は、そのアドレスとポートでサーバーが動いているかも"
      "確認してください。"},
     true},
    {HttpFailure::certificate_host,
     {CERTIFICATE_FAILED, "証明書のホスト名が接続先と一致しません。",
      "OPENAI_BASE_URL を設定している場合は、そのホスト名が正しいかを確認してください。"},
     true},
    {HttpFailure::certificate_untrusted,
     {CERTIFICATE_FAILED, "証明書を発行した認証局（CA）が信頼されていません。", CA_PROXY,
      NAME_YOUR_CA},
     true},
    {HttpFailure::certificate_expired,
     {CERTIFICATE_FAILED, "証明書の有効期限が切れているか、まだ有効になっていません。",
      "コンピューターの日付と時刻が正しいかを確認してください。"},
     true},
    {HttpFailure::certificate_unreadable,
     {CERTIFICATE_FAILED,
      "信頼する認証局（CA）の証明書のファイルかフォルダを読み込めませんでした。",
      "環境変数 SSL_CERT_FILE（ファイル）や SSL_CERT_DIR（フォルダ）が、読めるファイルや"
      "フォルダを指しているかを確認してください。"},
     true},
    {HttpFailure::certificate, {CERTIFICATE_FAILED, CA_PROXY, NAME_YOUR_CA}, true},
    {HttpFailure::tls,
     {"{server}との暗号化された接続（TLS）を確立できませんでした。",
      "ネットワークやプロキシが通信を妨げていないかを確認してください。",
      "OPENAI_BASE_URL を設定している場合は、そのサーバーが https に対応しているかも確認して"
      "ください。"},
     true},
    {HttpFailure::proxy,
     {THROUGH_PROXY_FAILED,
      "環境変数 https_proxy（または HTTPS_PROXY、all_proxy。http:// の URL では http_proxy）に"
      "書いたプロキシのアドレスが正しいかを確認してください。",
      "そのプロキシが動いているかも確認してください。"},
     true},
    {HttpFailure::proxy_auth,
     {THROUGH_PROXY_FAILED, "プロキシがユーザー名とパスワードを求めています。",
      "プロキシの URL にユーザー名とパスワードを書き加えてください"
      "（例: https_proxy=http://USER:PASS@host:port）。"},
     true},
    {HttpFailure::dropped,
     {"{server}には接続できましたが、応答をすべて受け取る前に接続が切れました。",
      START_AGAIN_LATER},
     true},
    {HttpFailure::timeout,
     {"{server}からの応答が時間内に届きませんでした。", CHECK_NETWORK, START_AGAIN_LATER},
     true},
    {HttpFailure::too_large,
     {"{server}からの応答が大きすぎるため（上限は {limit} です）、受け取りを中止しました。",
      START_AGAIN_LATER,
      "OPENAI_BASE_URL を設定している場合は、その URL が OpenAI 互換の API を指しているかを"
      "確認してください。"},
     false},
    {HttpFailure::other,
     {"{server}との通信に失敗しました。", "ネットワーク接続とプロキシの設定を確認してください。"},
     true},
};

// A plain-http connection that would have left this machine; libcurl's words add nothing.
const FailureText NOT_THIS_MACHINE = {
    HttpFailure::connect,
    {"{server}への http:// の接続がこのコンピューターの外のアドレス（{address}）に向かったため、"
     "接続しませんでした。",
     "http:// ではAPIキーが暗号化されずに送られるので、このコンピューター上のサーバーにだけ"
     "接続します。",
     "ほかのサーバーには https:// の URL を使ってください。",
     "http_proxy などのプロキシの設定も確認してください。"},
    false};

// A server on this machine is the player's own: the failures that it is down, still loading or
// stopped part-way are for the player to look at, not to wait out or blame on the network.
const char ON_THIS_MACHINE[] = "{server}は、このコンピューター上で動いているサーバーです。";
const FailureText ON_THIS_MACHINE_TEXTS[] = {
    {HttpFailure::connect,
     {"{server}に接続できませんでした（接続が拒否されたか、相手に届きませんでした）。",
      ON_THIS_MACHINE, LOOK_AT_THE_SERVER,
      "OPENAI_BASE_URL のポートが、そのサーバーのポートと合っているかも確認してください。",
      AFTER_LOOKING},
     true},
    {HttpFailure::dropped,
     {"{server}には接続できましたが、応答をすべて受け取る前に接続が切れました。",
      ON_THIS_MACHINE, LOOK_AT_THE_SERVER, AFTER_LOOKING},
     true},
    {HttpFailure::timeout,
     {"{server}からの応答が時間内に届きませんでした。", ON_THIS_MACHINE, LOOK_AT_THE_SERVER,
      AFTER_LOOKING},
     true},
};

const FailureText& failure_text(const HttpResponse& response) {
  HttpFailure failure = response.failure;
  if (failure == HttpFailure::none)
    failure = HttpFailure::other;
  if (failure == HttpFailure::connect && !response.refused_address.empty())
    return NOT_THIS_MACHINE;
  if (is_service_on_this_machine()) {
    for (const FailureText& text : ON_THIS_MACHINE_TEXTS) {
      if (text.failure == failure)
        return text;
    }
  }
  for (const FailureText& text : FAILURE_TEXTS) {
    if (text.failure == failure)
      return text;
  }
  return FAILURE_TEXTS[std::size(FAILURE_TEXTS) - 1];
}

// The message's lines joined, with each {name} replaced by its value. Where the program goes on
// after the message (at the key prompt), the advice to start it again later becomes advice to
// enter the key again later.
std::string filled(const FailureText& text, bool is_program_ending,
                   std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string result;
  for (const char* line : text.lines) {
    if (line == nullptr)
      break;
    if (!is_program_ending && line == START_AGAIN_LATER)
      line = ENTER_KEY_AGAIN_LATER;
    if (!is_program_ending && line == AFTER_LOOKING)
      line = ENTER_KEY_AFTER_LOOKING;
    std::string_view rest = line;
    if (!result.empty())
      result += '\n';
    for (std::size_t open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
      std::size_t close = rest.find('}', open);
      result += rest.substr(0, open);
      for (const auto& [placeholder, value] : values) {
        if (placeholder == rest.substr(open, close + 1 - open))
          result += value;
      }
      rest.remove_prefix(close + 1);
    }
    result += rest;
  }
  return result;
}

}  // namespace

std::string transport_failure_message(const HttpResponse& response, std::string_view api_key,
                                      bool is_program_ending) {
  const FailureText& text = failure_text(response);
  const std::string host = hide_key(display_text(response.host), api_key);
  const std::string quoted_host = host.empty() ? "" : "「" + host + "」";
  std::string message =
      filled(text, is_program_ending,
             {{"{server}", host.empty() ? "接続先" : quoted_host},
              {"{host}", quoted_host},
              {"{address}", hide_key(display_text(response.refused_address), api_key)},
              {"{limit}", std::to_string(MAX_BODY_BYTES >> 20) + " MiB"}});
  return text.keep_detail ? with_detail(message, hide_key(response.error, api_key)) : message;
}
