"""Runs klevarin in this terminal against the local fake service in demo mode.

    python3 tests/demo.py build/klevarin

Everything it creates (HOME with the saved key, the throw-away CA) lives in a temporary
directory that is removed afterwards, also when the terminal hangs up (SIGHUP) or the demo is
told to stop (SIGTERM): the program gets the same signal, the directory is removed, and the
demo then ends by that signal.  Otherwise the exit status is the program's.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_openai  # noqa: E402

_PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
               "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")
_STOP_SIGNALS = (signal.SIGHUP, signal.SIGTERM)

INTRODUCTION = (
    "デモ：このコンピューター上の模擬サービス（決まった問題集つき）で遊びます。",
    "本物のサービスではないので、APIキーは要りません。",
    "デモが模擬サービス用のキーを用意して渡すので、最初に",
    "「保存されたAPIキーが確認されました。アクセスを許可します。」と表示されます。",
    "あなたのキーは使わず、どこにも保存しません。",
    "答えは、選択肢の記号（a、b など）か、ドイツ語の単語で入力してください。",
)


class _Stopped(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, _frame):
    raise _Stopped(signum)


def _play(binary, tmp):
    home = os.path.join(tmp, "home")
    os.mkdir(home)
    certs = fake_openai.make_test_ca(os.path.join(tmp, "certs"))
    with fake_openai.FakeOpenAI(certs=certs, responder=fake_openai.DemoQuiz()) as fake:
        env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS}
        env.update(HOME=home, OPENAI_API_KEY=fake_openai.VALID_KEY,
                   SSL_CERT_FILE=certs.ca_cert, OPENAI_BASE_URL=fake.base_url)
        env.pop("SSL_CERT_DIR", None)
        # Like a shell running a command: Ctrl-C is for the program, not for us.  A
        # handler (unlike SIG_IGN) is reset by exec, so the program still gets it.
        previous = signal.signal(signal.SIGINT, lambda *_: None)
        try:
            program = subprocess.Popen([binary], env=env)
            try:
                return program.wait()
            except _Stopped as stopped:
                # A hang-up reaches the program from the terminal as well; a SIGTERM sent
                # to the demo alone does not, so pass it on either way.
                try:
                    program.send_signal(stopped.signum)
                    program.wait(timeout=5)
                except ProcessLookupError:
                    pass
                except subprocess.TimeoutExpired:
                    program.kill()
                    program.wait()
                raise
        finally:
            signal.signal(signal.SIGINT, previous)


def main(argv):
    if len(argv) != 2:
        print("usage: python3 %s path/to/klevarin" % argv[0], file=sys.stderr)
        return 2
    binary = os.path.abspath(argv[1])
    if not os.access(binary, os.X_OK):
        print("demo: %s is not an executable program (build it first)" % binary, file=sys.stderr)
        return 2

    print("\n".join(INTRODUCTION), flush=True)
    for signum in _STOP_SIGNALS:
        signal.signal(signum, _stop)
    stopped_by = None
    tmp = None
    try:
        tmp = tempfile.mkdtemp(prefix="klevarin-demo-")
        status = _play(binary, tmp)
    except _Stopped as stopped:
        stopped_by = stopped.signum
    finally:
        for signum in _STOP_SIGNALS:  # a second signal must not cut the clean-up short
            signal.signal(signum, signal.SIG_IGN)
        if tmp is not None:
            shutil.rmtree(tmp, ignore_errors=True)
    if stopped_by is not None:  # end by the same signal, as the caller expects
        signal.signal(stopped_by, signal.SIG_DFL)
        os.kill(os.getpid(), stopped_by)
    return 128 - status if status < 0 else status  # killed by signal N: 128+N, as shells say


if __name__ == "__main__":
    sys.exit(main(sys.argv))
