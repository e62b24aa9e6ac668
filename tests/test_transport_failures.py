"""Requests that get no HTTP answer: each kind of failure explained in Japanese with its own
advice, for a chat request (the program ends) and for the key check (the refusal on stdout
stays as it is, and one line on stderr says why the key could not be checked)."""

import os
import re
import socket
import subprocess
import threading
import unittest

import harness
from fake_openai import CertPaths, reply_drop, reply_error, reply_large, reply_text
from harness import OTHER_KEY, VALID_KEY
from program_texts import (CA_UNREADABLE, CERTIFICATE, CLOCK, CONNECT, DETAIL_OPENING, DROPPED,
                           END_OF_INPUT, ERROR_PREFIX, EXPIRED, KEY_CHECK_ANSWERED,
                           KEY_NOT_CHECKED, KEY_PROMPT, KEY_REFUSED, LEVEL_PROMPT, LOCAL_SERVICE,
                           LOOK_AT_THE_SERVER, OTHER_HOST, PROXY, PROXY_AUTH, RESOLVE,
                           SAVED_KEY_REFUSED, RETRY_AFTER_CUT, TIMEOUT, UNREADABLE_ANSWER, UNTRUSTED_CA)
from quiz_helpers import (BANNER, LEVEL_MENU_LINES, SAVED_KEY_ACCEPTED_LINE, QuizTestCase,
                          question_heading_line)

# A label past 63 bytes is refused by the resolver itself, so no query leaves the machine;
# .invalid never resolves anyway.
UNRESOLVABLE_HOST = "x" * 64 + ".invalid"

SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt"

CHECK_FAILED = KEY_NOT_CHECKED
END_OF_INPUT_LINE = ERROR_PREFIX + END_OF_INPUT + "\n"

# The start of the explanation where the host does not resolve.
NOT_RESOLVED = RESOLVE % UNRESOLVABLE_HOST

# What each message of the key check names for the player to act on. The key prompt follows, so
# the player is to enter the key again rather than start the program again. The fake runs on this
# machine: where it cannot be reached or stops answering, the player is to look at it.
ADVICE = {NOT_RESOLVED: "OPENAI_BASE_URL", CONNECT: "OPENAI_BASE_URL", CERTIFICATE: "SSL_CERT_FILE",
          CERTIFICATE + "\n" + UNTRUSTED_CA: "SSL_CERT_DIR",
          CERTIFICATE + "\n" + CA_UNREADABLE: "SSL_CERT_DIR",
          CERTIFICATE + "\n" + OTHER_HOST: "OPENAI_BASE_URL",
          CERTIFICATE + "\n" + EXPIRED: CLOCK,
          PROXY: "HTTPS_PROXY", PROXY_AUTH: "https_proxy=http://USER:PASS@host:port",
          DROPPED: LOOK_AT_THE_SERVER, TIMEOUT: LOOK_AT_THE_SERVER}


# A CA of the test's own that signs a server certificate with the given names and dates.
_CA_CONFIG = """\
[ca]
default_ca = own
[own]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
[any]
commonName = supplied
[server]
basicConstraints = critical,CA:FALSE
subjectAltName = %s
"""


def own_certs(directory, names, start, end):
    """CA and server certificate files in directory; start and end as openssl ca takes them."""
    os.makedirs(directory)
    with open(os.path.join(directory, "ca.cnf"), "w") as f:
        f.write(_CA_CONFIG % names)
    with open(os.path.join(directory, "index.txt"), "w"), \
            open(os.path.join(directory, "serial"), "w") as serial:
        serial.write("01\n")
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for args in (["req", "-x509", *new_key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
                  "-subj", "/CN=klevarin test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                 ["req", "-new", *new_key, "-keyout", "server.key", "-out", "server.csr",
                  "-subj", "/CN=klevarin test server"],
                 ["ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                  "-in", "server.csr", "-out", "server.pem", "-startdate", start, "-enddate", end,
                  "-extensions", "server", "-notext"]):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=30)
    return CertPaths(*(os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key")))


def message_pattern(start):
    """One whole message: the explanation and its advice in short lines, each a sentence or
    two, and libcurl's wording on the last line as the detail."""
    return re.escape(start) + r"(?:\n[^\n]+。)+" + re.escape(DETAIL_OPENING) + r"[^\n]+"


class TransportFailureTest(QuizTestCase):
    secrets = (VALID_KEY, OTHER_KEY)

    def other_ca(self):
        """CA certificates that did not sign the fake's certificate: the system's own."""
        if not os.path.exists(SYSTEM_CA_FILE):
            self.skipTest("no system CA file at " + SYSTEM_CA_FILE)
        return SYSTEM_CA_FILE

    def start_proxy_asking_for_a_password(self):
        """A proxy on 127.0.0.1 that answers every CONNECT with 407; its URL, with a password
        that must never show."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(0.2)
        stopping = threading.Event()

        def serve():
            while not stopping.is_set():
                try:
                    connection, _ = listener.accept()
                except OSError:
                    continue
                with connection:
                    connection.settimeout(5)
                    try:
                        connection.recv(65536)
                        connection.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                           b"Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
                                           b"Content-Length: 0\r\n\r\n")
                    except OSError:
                        pass

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.addCleanup(listener.close)
        self.addCleanup(thread.join, 5)
        self.addCleanup(stopping.set)
        return "http://user:secret@127.0.0.1:%d" % listener.getsockname()[1]

    def run_checked(self, stdin_text, env, timeout=20):
        result = self.run_piped(stdin_text, env, timeout)
        for key in self.secrets:
            self.assertNotIn(key, result.stdout + result.stderr, "the key was shown")
        self.assertNotIn("::", result.stderr)
        return result

    def test_key_check_says_why_it_got_no_answer(self):
        closed = "127.0.0.1:%d" % harness.refusing_port(self)
        no_proxy = {"no_proxy": None, "NO_PROXY": None}
        cases = [
            ("unresolvable host", NOT_RESOLVED,
             {"OPENAI_BASE_URL": "https://%s/v1" % UNRESOLVABLE_HOST}, None),
            ("refused port", CONNECT, {"OPENAI_BASE_URL": "https://%s/v1" % closed}, None),
            ("certificate from another CA", CERTIFICATE + "\n" + UNTRUSTED_CA,
             {"SSL_CERT_FILE": self.other_ca()}, None),
            ("certificate file missing", CERTIFICATE + "\n" + CA_UNREADABLE,
             {"SSL_CERT_FILE": os.path.join(self.tmp, "missing.pem")}, None),
            ("certificate for another host", CERTIFICATE + "\n" + OTHER_HOST,
             "DNS:elsewhere.invalid", None),
            ("certificate expired", CERTIFICATE + "\n" + EXPIRED, "IP:127.0.0.1", None),
            ("proxy not listening", PROXY, {"https_proxy": "http://" + closed, **no_proxy}, None),
            ("proxy wants a password", PROXY_AUTH,
             {"https_proxy": self.start_proxy_asking_for_a_password(), **no_proxy}, None),
            ("no reply", DROPPED, {}, reply_drop()),
            ("reply cut short", DROPPED, {}, reply_large(1000, cut_after=10)),
        ]
        for name, start, overrides, models_reply in cases:
            for saved in (False, True):
                with self.subTest(name, saved_key=saved):
                    settings = overrides
                    if isinstance(overrides, str):  # names on a certificate of the test's own
                        expired = "expired" in name
                        certs = own_certs(os.path.join(self.tmp, "%s %s" % (name, saved)),
                                          overrides, "20200101000000Z" if expired else "20250101000000Z",
                                          "20200102000000Z" if expired else "20990101000000Z")
                        self.fake = self.start_fake(certs=certs)
                        settings = {"SSL_CERT_FILE": certs.ca_cert}
                    else:
                        self.fake = self.start_fake()
                    if models_reply is not None:
                        self.fake.script_models(models_reply, models_reply)
                    env = {"OPENAI_BASE_URL": self.fake.base_url, **settings,
                           "OPENAI_API_KEY": VALID_KEY if saved else None}
                    result = self.run_checked(OTHER_KEY + "\n", self.env(**env))
                    # stdout stays byte for byte as for any refusal.
                    self.assertEqual(result.stdout, (SAVED_KEY_REFUSED + "\n" if saved else "")
                                     + KEY_PROMPT + KEY_REFUSED + "\n" + KEY_PROMPT)
                    # One line for each check, the saved key's and the typed key's.
                    line = re.escape(CHECK_FAILED + "\n") + message_pattern(start) + "\n"
                    self.assertRegex(result.stderr, "^" + line * (2 if saved else 1)
                                     + re.escape(END_OF_INPUT_LINE) + "$")
                    self.assertIn(ADVICE[start], result.stderr)
                    self.assertNotIn("起動", result.stderr)
                    # The clock matters only where a date was wrong.
                    self.assertEqual(CLOCK in result.stderr, start.endswith(EXPIRED))
                    self.assertNotIn("secret", result.stderr)

    def test_key_in_the_host_is_hidden(self):
        # Pasted into the base URL by mistake: neither the host nor libcurl's words show it, in
        # any letter case.
        host = VALID_KEY + ".invalid"
        for saved in (False, True):
            with self.subTest(saved_key=saved):
                env = self.env(OPENAI_BASE_URL="https://%s/v1" % host,
                               OPENAI_API_KEY=VALID_KEY if saved else None)
                result = self.run_checked(VALID_KEY + "\n", env)
                self.assertNotIn(VALID_KEY.lower(), (result.stdout + result.stderr).lower())
                self.assertIn(CHECK_FAILED + "\n" + RESOLVE.split("から")[0] % "***.invalid" + "から",
                              result.stderr)

    def test_key_check_that_timed_out(self):
        slow = self.start_fake(models_delay=8)
        result = self.run_checked(OTHER_KEY + "\n", self.env(OPENAI_BASE_URL=slow.base_url))
        self.assertEqual(result.stdout, KEY_PROMPT + KEY_REFUSED + "\n" + KEY_PROMPT)
        self.assertRegex(result.stderr, "^" + re.escape(CHECK_FAILED + "\n") + message_pattern(TIMEOUT)
                         + "\n" + re.escape(END_OF_INPUT_LINE) + "$")

    def test_key_check_with_an_answer(self):
        # A refusal of the key itself needs no word more; an error of the service says that the
        # key was not judged. stdout stays as for any refusal.
        service_error = KEY_CHECK_ANSWERED.replace("%s", LOCAL_SERVICE) + "\n"
        cases = [
            (reply_error(401, "Incorrect API key provided"), None),
            (reply_error(403, "Country not supported"), None),
            (reply_error(503, "overloaded", type="server_error"), 503),
            (reply_error(429, "Rate limit reached", headers={"Retry-After": "0"}), 429),
            (reply_error(500, "The server had an error", type="server_error"), 500),
            (reply_error(404, "Not found"), 404),
        ]
        for reply, status in cases:
            with self.subTest(reply["status"]):
                self.fake = self.start_fake()
                self.fake.script_models(reply)
                result = self.run_checked(VALID_KEY + "\n" + OTHER_KEY + "\n", self.env())
                self.assertEqual(result.stdout, (KEY_PROMPT + KEY_REFUSED + "\n") * 2 + KEY_PROMPT)
                line = "" if status is None else service_error % (self.fake.port, status)
                self.assertEqual(result.stderr, line + END_OF_INPUT_LINE)
                self.assertNotIn("OpenAI", result.stderr)

    def test_chat_request_dropped(self):
        up_to_question = (SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES + LEVEL_PROMPT
                          + question_heading_line(1))
        for name, reply in [("no reply", reply_drop()),
                            ("reply cut short", reply_large(100000, cut_after=1000))]:
            with self.subTest(name):
                self.fake = self.start_fake()
                # Every attempt the chat client may make, twice: libcurl itself tries again
                # once when a reused connection closes before any reply.
                self.fake.script(*[reply] * 6)
                result = self.run_checked("1\n", self.env(OPENAI_API_KEY=VALID_KEY))
                self.assertEqual(result.returncode, 1)
                # Each retry says so on a line of its own.
                self.assertEqual(result.stdout, up_to_question + (RETRY_AFTER_CUT + "\n") * 2)
                self.assertRegex(result.stderr,
                                 "^" + re.escape(ERROR_PREFIX) + message_pattern(DROPPED) + "\n$")
                self.assertNotIn("接続できませんでした", result.stderr)

    def test_a_header_line_too_long_is_an_unreadable_answer_not_memory(self):
        # libcurl reports a header line past 100 KiB as out of memory.
        long_header = {"X-Padding": "x" * (200 * 1024)}
        with self.subTest("chat request"):
            self.fake.script(*[reply_text("Frage", headers=long_header)] * 3)
            result = self.run_checked("1\n", self.env(OPENAI_API_KEY=VALID_KEY))
            self.assertEqual(result.returncode, 1)
            self.assertTrue(result.stderr.startswith(ERROR_PREFIX + UNREADABLE_ANSWER + "\n"),
                            result.stderr)
            self.assertNotIn("メモリ", result.stderr)
        with self.subTest("key check"):
            self.fake = self.start_fake()
            self.fake.script_models(reply_text("", headers=long_header))
            result = self.run_checked(VALID_KEY + "\n", self.env())
            self.assertEqual(result.stdout, KEY_PROMPT + KEY_REFUSED + "\n" + KEY_PROMPT)
            self.assertTrue(result.stderr.startswith(CHECK_FAILED + "\n" + UNREADABLE_ANSWER),
                            result.stderr)


if __name__ == "__main__":
    unittest.main()
