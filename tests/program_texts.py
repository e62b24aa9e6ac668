"""The texts klevarin writes and sends, which the black-box tests compare against.

Each is copied byte for byte from the program (the source named in each section's heading)
and kept here once, without the line end the program adds when it writes
it; a test file derives the form it needs (FAREWELL + "\\n", ...) from these.  "%d" stands
for a number the program fills in.
"""

# ---- the key (src/input_key2.cpp)

# "%s" stands for the service's name: OpenAI's at OpenAI, on this machine and at unknown hosts.
KEY_PROMPT_FOR = "%sのAPIキーを入力してください："
KEY_PROMPT = KEY_PROMPT_FOR % "OpenAI"
SAVED_KEY_ACCEPTED = "保存されたAPIキーが確認されました。アクセスを許可します。"
SAVED_KEY_REFUSED = "保存されたAPIキーは形式は正しいですが、無効です。再入力してください。"
KEY_MALFORMED = "無効なAPIキーです。形式を確認してください。"
KEY_REFUSED = "APIキーの形式は正しいですが、無効です。もう一度確認してください。"
KEY_SAVED = "APIキーが保存されました。アクセスを許可します。"
# On stderr where the service never judged the key: alone on a line before the reason when no
# HTTP answer came, or after the service's name and the status code.
KEY_NOT_CHECKED = "APIキーを確認できませんでした。キー自体は正しい可能性があります。"
# The first line of the error when an accepted key cannot be saved; "%s" stands for the service,
# which the messages name as LOCAL_SERVICE when it is the fake at 127.0.0.1 ("%d": its port).
KEY_NOT_SAVED = "APIキーは%sに受け付けられましたが、保存できませんでした。"
LOCAL_SERVICE = "接続先のサービス（127.0.0.1:%d）"

# ---- the end of input, output that cannot be written (src/console.cpp) and errors
# (src/main2.cpp: prefix + message on stderr)

END_OF_INPUT = "入力が終了しました。プログラムを終了します。"
# A line past the bound (64 KiB on a terminal, 16 MiB from a pipe), refused before the prompt
# asks again.
TYPED_LINE_TOO_LONG = ("入力した行が長すぎるため（上限は 64 KiB）、読み込みませんでした。"
                       "もう一度入力してください。")
PIPED_LINE_TOO_LONG = ("入力した行が長すぎるため（上限は 16 MiB）、読み込みませんでした。"
                       "もう一度入力してください。")
OUTPUT_FAILED = "標準出力に書き込めませんでした。プログラムを終了します。"
ERROR_PREFIX = "エラー: "

# ---- the banner (src/main2.cpp), one line each

BANNER_RULE = "\u3000\u3000\u3000*******************************************"
BANNER_TITLE = "\u3000\u3000\u3000 Klevarin\u3000【Brastelo】"
BANNER_NOTICE = (
    "\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000 \u3000制作：Brastelo")
BANNER_LINES = ("", BANNER_RULE, "", BANNER_TITLE, "", BANNER_NOTICE, "", BANNER_RULE, "")

# ---- the quiz (src/main2.cpp)

LEVEL_MENU_TITLE = "問題のレベルを選んでください："
LEVEL_MENU = "1: 初級  2: 中級  3: 上級"
LEVEL_PROMPT = "レベル番号（1〜3）を入力してください: "
QUESTION_HEADING = "\n【第%d問】"
DUPLICATE_WARNING = "⚠️ 同じ問題が生成されたため、再生成します…"
ANSWER_PROMPT = "あなたの答えを入力してください: "
GRADING_HEADING = "【採点結果】"
FINAL_RESULT = "\n【最終結果】あなたの正解数は %d / %d です！"
REMARK_ALL_CORRECT = "すごい！満点だよ！この調子でどんどん進もう！🦊✨"
REMARK_THREE_OR_MORE = "よく頑張ったね！あと少しで満点だったよ！🍂"
REMARK_ONE_OR_MORE = "うんうん、挑戦することが大事！次はもっといける！🌱"
REMARK_NONE_CORRECT = "最初の一歩は踏み出した！次はきっと正解できるよ！🔥"
REPLAY_PROMPT = "もう一度挑戦しますか？（y / n）: "
FAREWELL = "またいつでも挑戦してね！🦊"
# Below a reply cut off after some of it was written on a terminal (src/streamed_text.cpp).
CUT_OFF = "応答が途中で切れました。"
# A request sent again after a time-out or a dropped connection, each on a line of its own
# (src/chat_client.cpp); RETRY after CUT_OFF.
RETRY_AFTER_TIMEOUT = "時間内に応答が届かなかったため、もう一度問い合わせます…"
RETRY_AFTER_CUT = "接続が切れたため、もう一度問い合わせます…"
RETRY = "もう一度問い合わせます…"

# ---- choosing another model when the service refuses one (src/model_choice.cpp); "%s" stand
# for the model's role, its name and the service's name, for the range of numbers, and for the
# settings file, the setting and the model

# The refusal with its reason ("%s": the role, the name, the service and the reason): the
# reasons for a service elsewhere, a server on this machine (as the fake at 127.0.0.1 is), and an
# OpenRouter model ending in ":free"; on this machine a name that is no default gets how Ollama
# downloads it on a line of its own.
MODEL_REFUSED_FOR = "%s「%s」は、%sで使えませんでした（%s）。"
REFUSED_ELSEWHERE = "提供が終了したか、このAPIキーには利用が許可されていない可能性があります"
REFUSED_HERE = "そのサーバーにダウンロードされていないか、読み込まれていない可能性があります"
REFUSED_FREE = "無料のモデルを使えるかは、OpenRouter のアカウントのプライバシー設定で決まります"
REFUSED_NOT_CHAT = "会話には使えない種類のモデルです"
OLLAMA_PULL = "Ollama なら、ollama pull %s でダウンロードできます。"
MODEL_REFUSED = MODEL_REFUSED_FOR.replace("（%s）", "（" + REFUSED_HERE + "）")
MODEL_LIST_TITLE = "代わりに使うモデルを選んでください："
MODEL_NUMBER_PROMPT = "モデル番号（%s、Enter で 1）を入力してください: "
NO_MODEL_LIST = "代わりに使えるモデルの一覧を表示できませんでした。"
NOTHING_LEFT = "一覧には、ほかに使えるモデルがありませんでした。"
# The player's choice for the other role, tried without asking ("%s": the model).
SAME_CHOICE = "代わりに「%s」を使います。"
MODEL_NAME_PROMPT = ("代わりに使うモデルの名前を入力してください（何も入力せずに Enter を押すと終了"
                     "します）: ")
MODEL_SAVED = "設定ファイル %s に %s=%s を保存しました。"
# A typed name that names no model to try, and the player's own choice refused as well ("%s": the
# model, the service, then the advice for a listed or a typed one).
DIGITS_ARE_NO_NAME = "一覧はないので、番号ではなく、モデルの名前を入力してください。"
NAME_NOT_SHOWN = "画面に表示できない文字を含む名前は使えません。"
NAME_TOO_LONG = "100 バイトを超える名前は使えません。"
CHOSEN_MODEL_REFUSED = "「%s」も、%sで使えませんでした。%s"
# A number outside the list ("%s": the range, "1" or NUMBER_RANGE).
WRONG_NUMBER = "一覧から選ぶには、%s の番号を入力してください。"
NUMBER_RANGE = "1〜%d"
# The value of the line to copy when the list offered no model.
EXAMPLE_MODEL_NAME = "モデル名"
# How MODEL_SAVED and MODEL_NOT_CHOSEN name the settings file ("%s": its path).
SETTINGS_FILE_NAMED = "設定ファイル %s に"
CHOOSE_ANOTHER = "ほかのモデルを選んでください。"
CHECK_THE_NAME = "モデルの名前が正しいかを確認してください。"
# Where models are the player's deployments (Azure OpenAI): no list, a deployment name asked for.
REFUSED_NO_DEPLOYMENT = "その名前のデプロイがない可能性があります"
MODELS_ARE_DEPLOYMENTS = "%s では、モデルを、自分で作ったデプロイの名前（デプロイ名）で指定します。"
DEPLOYMENT_NAME_PROMPT = ("代わりに使うデプロイ名を入力してください（何も入力せずに Enter を押すと終了"
                          "します）: ")
DIGITS_ARE_NO_DEPLOYMENT = "番号ではなく、デプロイ名を入力してください。"
CHECK_THE_DEPLOYMENT = "デプロイ名が正しいかを確認してください。"
EXAMPLE_DEPLOYMENT_NAME = "デプロイ名"
MODEL_IN_ENVIRONMENT = ("今回は %s を使います。\n環境変数 %s が設定されているため、次回からは、それを"
                        "変えるまで環境変数の値が使われます。")
# The message that ends the program when the player chooses none (on stderr, no error prefix):
# the refusal above, then the setting, the settings file, the line to copy and the setting again.
MODEL_NOT_CHOSEN = ("\n使うモデルは %s の設定で変えられます。\n設定ファイル %s に、次のような行を"
                    "書き加えてください（その行がすでにあれば書き換えてください）。\n%s=%s\n環境変数 %s "
                    "が設定されている場合は、そちらが優先されます。\n書き加えてから、klevarin をもう一度"
                    "起動してください。")

# ---- what the quiz sends (src/main2.cpp)

QUESTION_MODEL = "gpt-4"
GRADING_MODEL = "gpt-3.5-turbo"
QUESTION_SYSTEM_MESSAGE = "あなたは親切な教育アシスタントです。"
GRADING_SYSTEM_MESSAGE = "あなたは親切なドイツ語教師です。"
# The question request of each level (the menu numbers them 1 to 3), then the separator and
# one of the themes.
LEVEL_REQUESTS = {
    "初級": "初級レベルのドイツ語の問題を1問出してください。問題文は日本語で、選択肢はドイツ語のみでお願いします。",
    "中級": "中級レベルのドイツ語の問題を1問出してください。問題文は日本語で、選択肢はドイツ語のみでお願いします。",
    "上級": "上級レベルのドイツ語の問題を1問出してください。問題文は日本語で、選択肢はドイツ語のみでお願いします。",
}
THEME_SEPARATOR = " テーマ: "
THEMES = (
    "食べ物に関する表現", "旅行に関する表現", "感情を表す表現", "買い物に関する表現",
    "天気に関する表現", "家族に関する表現", "趣味に関する表現", "学校生活に関する表現",
    "仕事に関する表現", "交通手段に関する表現",
)


def grading_prompt(question, answer):
    """The user message of the grading request."""
    return ("\n以下はドイツ語の問題です。\n\n" + question + "\n\nユーザーの回答: " + answer
            + "\n\nこの回答が正しいかどうかを採点し、正しい時は、--正--、間違っている時は、--誤--"
              "と表記してください。その理由を日本語で説明してください。\n")

# ---- failed requests (src/request_failures.cpp), written to stderr after the prefix, as they
# name the fake: a service at 127.0.0.1 (the service's name is filled in for "%(s)s", the status
# for "%(status)d", the settings file for "%(path)s"). The tests always set OPENAI_BASE_URL (to
# the fake), so the advice that names it is always given.
TRY_LATER = "しばらくしてから klevarin をもう一度起動してください。"
CHECK_BASE_URL = ("もう一度起動しても同じ場合は、OPENAI_BASE_URL で指定した接続先が OpenAI 互換の"
                  "サービスかを確認してください。\nモデルの設定（KLEVARIN_QUESTION_MODEL と KLEVARIN_GRADING_MODEL）も"
                  "確認してください。")
REPLY_UNREADABLE = "%(s)sが想定外の形式で応答したため、読み取れませんでした。"
REPLY_WITHOUT_TEXT = "%(s)sの応答に、表示できる文章が含まれていませんでした。"
# The fake runs on this machine: a server error there is the player's own server to look at.
SERVER_ERROR = ("%(s)sでエラーが起きました（状態コード %(status)d）。\n%(s)sは、このコンピューター上で"
                "動いているサーバーです。\nそのサーバーのウィンドウかログを見て、動いているか、使う"
                "モデルがダウンロードされて読み込まれているかを確認してください。\n確認してから、"
                "klevarin をもう一度起動してください。")
REFUSED_REQUEST = ("%(s)sがリクエストを受け付けませんでした（状態コード %(status)d）。\n同じリクエストは何度"
                   "送っても受け付けられないので、待っても解決しません。\nモデルの設定"
                   "（KLEVARIN_QUESTION_MODEL と KLEVARIN_GRADING_MODEL）と OPENAI_BASE_URL を確認して"
                   "ください。")
FORBIDDEN = ("%(s)sがこのリクエストを拒否しました（状態コード 403）。\nこのAPIキーにモデルの利用が"
             "許可されているか（地域による制限も含めて）を確認してください。")
QUOTA = ("%(s)sのアカウントの利用上限に達したため、リクエストが拒否されました（状態コード 429）。\n"
         "待っても解消しないので、%(s)sの利用状況と請求設定を確認してください。")
RATE_LIMIT = ("短い時間にリクエストが多すぎたため、%(s)sのレート制限により、一時的に受け付けられ"
              "ませんでした（状態コード 429）。\n" + TRY_LATER)
KEY_REFUSED_BY_SERVICE = (
    "%(s)sがAPIキーを受け付けませんでした（状態コード 401）。\nキーが無効になったか、取り消された"
    "可能性があります。\nキーを替えるには、設定ファイル %(path)s の OPENAI_API_KEY の行を"
    "新しいキーに書き換えてください。\nまたは、その行を消してから klevarin をもう一度起動して、"
    "新しいキーを入力してください。\n環境変数 OPENAI_API_KEY が設定されている場合は、"
    "設定ファイルよりそちらが優先されるので、環境変数のほうを新しいキーに替えてください。")

# ---- requests that got no response (src/request_failures.cpp), for a server at 127.0.0.1

CONNECT = "「127.0.0.1」に接続できませんでした（接続が拒否されたか、相手に届きませんでした）。"
CERTIFICATE = "「127.0.0.1」のサーバー証明書を検証できませんでした。"
# The reason, on the line after CERTIFICATE.
UNTRUSTED_CA = "会社のネットワークなどでは、独自の認証局の証明書を使うプロキシを通っていることがあります。"
OTHER_HOST = "証明書のホスト名が接続先と一致しません。"
EXPIRED = "証明書の有効期限が切れているか、まだ有効になっていません。"
CA_UNREADABLE = "信頼する認証局（CA）の証明書のファイルかフォルダを読み込めませんでした。"
PROXY = "プロキシを経由して「127.0.0.1」に接続できませんでした。"
PROXY_AUTH = PROXY + "\nプロキシがユーザー名とパスワードを求めています。"
DROPPED = "「127.0.0.1」には接続できましたが、応答をすべて受け取る前に接続が切れました。"
TIMEOUT = "「127.0.0.1」からの応答が時間内に届きませんでした。"
# A reply that is no HTTP the client can read (a header line past libcurl's bound).
UNREADABLE_ANSWER = "「127.0.0.1」が想定外の形式で応答したため、読み取れませんでした。"
# A host name that does not resolve ("%s": the host, with a key in it shown as "***").
RESOLVE = "ホスト名「%s」から接続先のアドレスを調べられませんでした（名前解決の失敗）。"
# Part of the advice after EXPIRED: "コンピューターの日付と時刻が正しいかを確認してください。"
CLOCK = "日付と時刻"
# Part of the advice to look at a server on this machine (also in SERVER_ERROR): "そのサーバーの
# ウィンドウかログを見て、動いているか、…を確認してください。"
LOOK_AT_THE_SERVER = "ウィンドウかログを見て"
# A server elsewhere that fails ("%(s)s": the service, "%(status)d": the status).
SERVICE_FAILED = "%(s)sの側で障害が起きている可能性があります（状態コード %(status)d）。\n" + TRY_LATER
# The key check answered with an error, on stderr before the key prompt ("%s": the service, "%d":
# the status).
KEY_CHECK_ANSWERED = "%sから想定外の応答（状態コード %d）があったため、" + KEY_NOT_CHECKED

# ---- a reply past its bound (src/request_failures.cpp), and the service's words shown last

TOO_LARGE = (ERROR_PREFIX + "「127.0.0.1」からの応答が大きすぎるため（上限は 4 MiB です）、"
             "受け取りを中止しました。\nしばらくしてから klevarin をもう一度起動してください。\n"
             "OPENAI_BASE_URL を設定している場合は、その URL が "
             "OpenAI 互換の API を指しているかを確認してください。\n")
DETAIL_OPENING = "\n詳細: "

# ---- a terminal that cannot be set up or put back (src/console.cpp), and no memory left
# (src/messages.h)

INPUT_NOT_HIDDEN = "入力したAPIキーが画面に表示されないように端末を設定できなかったため"
TERMINAL_NOT_PUT_BACK = "端末の設定を元に戻せませんでした。"
OUT_OF_MEMORY = ("メモリが足りません。\nほかのアプリを閉じるなどしてメモリを空けてから、klevarin を"
                 "もう一度起動してください。")

# ---- the files and settings (src/file_errors.cpp); "%s" stands for a path, which the messages
# quote as QUOTED_PATH (src/messages.cpp), or for the kind of file

QUOTED_PATH = "「%s」"
# The first line when a settings file or folder cannot be made, read or written.
COULD_NOT_MAKE_FOLDER = "フォルダ「%s」を作成できませんでした。"
COULD_NOT_CREATE = "設定ファイル「%s」を作成できませんでした。"
COULD_NOT_READ = "設定ファイル「%s」を読み込めませんでした。"
COULD_NOT_WRITE = "設定ファイル「%s」に書き込めませんでした。"
# The kinds of file the messages name.
KIND_FILE = "ファイル"
KIND_FOLDER = "フォルダ"
KIND_FIFO = "名前付きパイプ（FIFO）"
KIND_CHARACTER_DEVICE = "キャラクタデバイス"
KIND_SOCKET = "ソケット"
NOT_A_FOLDER = "同じ名前の%sがあります。"
# Part of both messages about a file in the settings file's place that is no regular one, that
# itself ("…は通常のファイルではなく、%sです。") and that a link points at.
NOT_REGULAR = "通常のファイルではなく"
MOVE_OR_REMOVE = "別の場所へ移すか削除してから、klevarin をもう一度起動してください。"
# A file whose owner may not write it, then how to allow the save.
OWNER_CANNOT_WRITE = "所有者に書き込みのアクセス権がないため、ファイルは変更していません。"
NO_WRITE_PERMISSION = "書き込みのアクセス権がない"  # part of OWNER_CANNOT_WRITE
ALLOW_WRITING = ("保存するには、chmod u+w でこのファイルへの書き込みを許可してから、klevarin をもう一度"
                 "起動してください。")
# Part of the advice after "アクセスが許可されていません。": "ファイルとフォルダの所有者と
# アクセス権を確認してください。"
CHECK_OWNER_AND_PERMISSIONS = "所有者とアクセス権を確認してください"
# A settings file larger than it may be (src/files.cpp bounds it; "%s": the size, with its
# digits grouped as 4,194,305), at a read or at a save that would make it so, or one of more
# names than it may assign (src/env_file.cpp); then what to do.
TOO_LARGE_FILE = "ファイルの大きさが %s バイトで、上限の 4 MiB（4,194,304 バイト）を超えています。"
TOO_LARGE_TO_SAVE = ("保存するとファイルの大きさが %s バイトになり、上限の 4 MiB（4,194,304 バイト）を"
                     "超えます。")
TOO_MANY_NAMES = "設定の数が、上限の 10,000 個を超えています。"
REMOVE_LINES = "中身を確認して、不要な行を削除してから、klevarin をもう一度起動してください。"
# The save's lock file beside the settings file (src/files.cpp), which each save removes as it
# lets go of it; a call that failed part way may leave it, empty and the player's only.
SAVE_LOCK = ".env.klevarin-lock"
# The settings file gone between the read and the save ("%s": the path).
VANISHED = "設定ファイル「%s」が、読み込んだあとで見つからなくなったため、保存しませんでした。"
# A settings file or folder that another user may change: the words that the messages about its
# owner and its permissions turn on, the commands that mend each place (the file, the settings
# folder, a folder on the way; the path follows), and the advice where root owns the place, with
# its two parts: whom to ask, and the other way out.
OWNER = "所有者"
PERMISSIONS = "アクセス権"
CHOWN = "chown"
MEND_FILE = "chmod 600 "
MEND_SETTINGS_FOLDER = "chmod 700 "
MEND_FOLDER_ON_THE_WAY = "chmod go-w "
RISK = ("このままでは、APIキーの送り先などをほかのユーザーに書き換えられるおそれがあるため、"
        "使いませんでした。")
NOT_USED = "使いません"  # part of RISK
ROOT_MUST_MEND = ("所有者（root）にアクセス権を直してもらうか（%s）、環境変数 HOME をほかのユーザーが"
                  "書き込めないフォルダに変えて、klevarin をもう一度起動してください。")
ASK_ROOT = "所有者（root）にアクセス権を直してもらう"
OTHER_HOME = "環境変数 HOME"

# ---- a base URL that cannot be used (src/file_errors.cpp), and where it comes from

WHERE_FROM = ("OPENAI_BASE_URL は、環境変数または設定ファイル ~/.config/myapp/.env で設定されて"
              "います。")
BASE_URL_NOT_LOCAL = "OPENAI_BASE_URL の http:// の URL は、このコンピューター上のサーバーにしか使えません。"
BASE_URL_QUERY_OR_FRAGMENT = "OPENAI_BASE_URL の値に「?」や「#」（クエリやフラグメント）は使えません。"
BASE_URL_NOT_A_URL = "OPENAI_BASE_URL の値は URL として使えません。"

# ---- the models' roles as the messages name them (src/main2.cpp)

QUESTION_ROLE = "問題を作るモデル"
GRADING_ROLE = "採点するモデル"

# ---- the waiting line's labels (src/main2.cpp)

QUESTION_LABEL = "問題を作っています"
GRADING_LABEL = "採点しています"

# ---- the one-line texts of scripts/install-deps and the Makefile

INSTALLING = "必要なパッケージをインストールしています…"
BUILDING = "klevarin をビルドしています…"
