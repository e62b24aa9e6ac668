"""Runs klevarin in this terminal against the local fake service in demo mode.

    python3 tests/demo.py build/klevarin

Everything it creates (HOME with the saved key, the throw-away CA) lives in a temporary
directory that is removed afterwards; the exit status is the program's.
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


def main(argv):
    if len(argv) != 2:
        print("usage: python3 %s path/to/klevarin" % argv[0], file=sys.stderr)
        return 2
    binary = os.path.abspath(argv[1])
    if not os.access(binary, os.X_OK):
        print("demo: %s is not an executable program (build it first)" % binary, file=sys.stderr)
        return 2

    print("デモ: このコンピューター上の疑似サービス（決まった問題集つき）で遊びます。"
          "本物の OpenAI サービスではありません。", flush=True)
    tmp = tempfile.mkdtemp(prefix="klevarin-demo-")
    try:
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
                status = subprocess.call([binary], env=env)
            finally:
                signal.signal(signal.SIGINT, previous)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 128 - status if status < 0 else status  # killed by signal N: 128+N, as shells say


if __name__ == "__main__":
    sys.exit(main(sys.argv))
