// Transport failures explained: the Japanese message for each kind of failure that left a
// request without a response.
#include "transport_failure.h"

#include "text.h"

std::string transport_failure_message(const HttpResponse& response) {
  const std::string host = display_text(response.host);
  const std::string server = host.empty() ? "接続先" : "「" + host + "」";
  const std::string base_url_hint = "、また OPENAI_BASE_URL を設定している場合は";
  HttpFailure failure = response.failure;
  if (failure == HttpFailure::none)
    failure = response.timed_out ? HttpFailure::timeout : HttpFailure::other;
  std::string message;
  bool keep_detail = true;
  switch (failure) {
    case HttpFailure::resolve:
      message = "ホスト名" + (host.empty() ? "" : "「" + host + "」") +
                "から接続先のアドレスを調べられませんでした（名前解決の失敗）。"
                "ネットワークにつながっているか" +
                base_url_hint + "そのホスト名が正しいかを確認してください。";
      break;
    case HttpFailure::connect:
      if (!response.refused_address.empty()) {
        message = server + "への http:// の接続がこのコンピューターの外のアドレス（" +
                  display_text(response.refused_address) +
                  "）に向かったため、接続しませんでした。http:// ではAPIキーが暗号化されずに"
                  "送られるので、このコンピューター上のサーバーにだけ接続します。ほかのサーバーには"
                  " https:// の URL を使い、http_proxy などのプロキシの設定も確認してください。";
        keep_detail = false;
      } else {
        message = server +
                  "に接続できませんでした（接続が拒否されたか、相手に届きません）。"
                  "ネットワークにつながっているか" +
                  base_url_hint +
                  "そのアドレスとポートでサーバーが動いているかを確認してください。";
      }
      break;
    case HttpFailure::certificate:
      message =
          server +
          "のサーバー証明書を検証できませんでした。会社のネットワークなどで、独自の認証局"
          "（CA）の証明書を使うプロキシを通っている場合は、その CA 証明書のファイルを環境変数 "
          "SSL_CERT_FILE に指定してください。コンピューターの日付と時刻が正しいかも確認して"
          "ください。";
      break;
    case HttpFailure::tls:
      message = server +
                "との暗号化された接続（TLS）を確立できませんでした。ネットワークやプロキシが通信を"
                "妨げていないか" +
                base_url_hint + "そのサーバーが https に対応しているかを確認してください。";
      break;
    case HttpFailure::proxy:
      message = "プロキシを経由して" + server +
                "に接続できませんでした。環境変数 https_proxy / HTTPS_PROXY（http:// の URL では "
                "http_proxy、ほかに all_proxy）に設定したプロキシのアドレスが正しいか、そのプロキシ"
                "が動いているかを確認してください。";
      break;
    case HttpFailure::dropped:
      message = server +
                "には接続できましたが、応答をすべて受け取る前に接続が切れました。しばらくしてから"
                "もう一度お試しください。";
      break;
    case HttpFailure::timeout:
      message = server +
                "からの応答が時間内に届きませんでした。ネットワーク接続を確認して、しばらくしてから"
                "もう一度お試しください。";
      break;
    case HttpFailure::too_large:
      message = server +
                "からの応答が大きすぎるため（上限は 4 MiB です）、受け取りを中止しました。"
                "OPENAI_BASE_URL を設定している場合は、その URL が OpenAI 互換の API を指している"
                "かを確認してください。";
      keep_detail = false;
      break;
    case HttpFailure::none:
    case HttpFailure::other:
      message =
          server + "との通信に失敗しました。ネットワーク接続とプロキシの設定を確認してください。";
      break;
  }
  return keep_detail ? with_detail(message, response.error) : message;
}
