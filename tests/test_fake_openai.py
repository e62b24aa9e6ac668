"""Self-test of the fake OpenAI service, with Python's own HTTP client."""

import http.client
import json
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import fake_openai
from fake_openai import VALID_KEY, FakeOpenAI, reply_error, reply_raw, reply_text

CHAT_BODY = {"model": "gpt-4", "messages": [{"role": "system", "content": "Du bist Lehrer."},
                                            {"role": "user", "content": "初級の問題を1つ"}]}


class FakeOpenAITest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="klevarin-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.certs = fake_openai.make_test_ca(self.tmp)
        self.fake = FakeOpenAI(certs=self.certs).start()
        self.addCleanup(self.fake.stop)
        self.client_context = ssl.create_default_context(cafile=self.certs.ca_cert)

    def connect(self, timeout=5):
        conn = http.client.HTTPSConnection("127.0.0.1", self.fake.port, timeout=timeout,
                                           context=self.client_context)
        self.addCleanup(conn.close)
        return conn

    def request(self, conn, method, path, body=None, key=VALID_KEY, extra_headers=None):
        headers = {"Content-Type": "application/json"}
        if key is not None:
            headers["Authorization"] = "Bearer " + key
        headers.update(extra_headers or {})
        data = json.dumps(body, ensure_ascii=False).encode("utf-8") if body is not None else None
        conn.request(method, path, body=data, headers=headers)
        response = conn.getresponse()
        return response, response.read()

    def test_certificate_passes_strict_verification(self):
        done = subprocess.run(["openssl", "verify", "-x509_strict", "-purpose", "sslserver",
                               "-CAfile", self.certs.ca_cert, self.certs.server_cert],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(self.fake.base_url.startswith("https://127.0.0.1:"))
        self.assertTrue(self.fake.base_url.endswith("/v1"))

    def test_models_accepts_only_valid_keys(self):
        conn = self.connect()
        response, body = self.request(conn, "GET", "/v1/models")
        self.assertEqual(response.status, 200)
        self.assertIn("gpt-4", [m["id"] for m in json.loads(body)["data"]])

        for key in ("sk-proj-Wrong999_xyz-000", None):
            response, body = self.request(conn, "GET", "/v1/models", key=key)
            self.assertEqual(response.status, 401, key)
            error = json.loads(body)["error"]
            self.assertEqual(error["type"], "invalid_request_error")
            self.assertEqual(error["code"], "invalid_api_key")
            if key:
                self.assertNotIn(key, error["message"])  # masked, like the real service
        self.assertEqual([r.bearer for r in self.fake.models_requests()],
                         [VALID_KEY, "sk-proj-Wrong999_xyz-000", None])

    def test_scripted_chat_reply_and_record(self):
        self.fake.script(reply_text("Ich ___ aus Japan.\na) komme"))
        response, body = self.request(self.connect(), "POST", "/v1/chat/completions", CHAT_BODY)
        self.assertEqual(response.status, 200)
        reply = json.loads(body)
        self.assertEqual(reply["object"], "chat.completion")
        self.assertEqual(reply["choices"][0]["message"],
                         {"role": "assistant", "content": "Ich ___ aus Japan.\na) komme"})

        (rec,) = self.fake.chat_requests()
        self.assertEqual(rec.json, CHAT_BODY)
        self.assertEqual(json.loads(rec.body.decode("utf-8")), CHAT_BODY)
        self.assertEqual(rec.headers["AUTHORIZATION"], "Bearer " + VALID_KEY)  # any case
        self.assertEqual(rec.header("content-type"), "application/json")
        self.assertEqual(self.fake.problems, [])

    def test_scripted_errors_headers_and_empty_queue(self):
        self.fake.script(reply_error(429, "Rate limit reached", headers={"Retry-After": "7"}),
                         reply_raw(b"<html>bad gateway</html>", status=502, content_type="text/html"))
        conn = self.connect()
        response, body = self.request(conn, "POST", "/v1/chat/completions", CHAT_BODY)
        self.assertEqual((response.status, response.getheader("retry-after")), (429, "7"))
        self.assertEqual(json.loads(body)["error"]["message"], "Rate limit reached")

        response, body = self.request(conn, "POST", "/v1/chat/completions", CHAT_BODY)
        self.assertEqual((response.status, body), (502, b"<html>bad gateway</html>"))
        self.assertEqual(response.getheader("Content-Type"), "text/html")

        self.assertEqual(self.fake.problems, [])
        response, body = self.request(conn, "POST", "/v1/chat/completions", CHAT_BODY)
        self.assertEqual(response.status, 500)
        self.assertIn("no scripted reply", json.loads(body)["error"]["message"])
        self.assertEqual(len(self.fake.problems), 1)

    def test_dropped_connection_and_scripted_models(self):
        self.fake.script(fake_openai.reply_drop())
        with self.assertRaises(http.client.RemoteDisconnected):
            self.request(self.connect(), "POST", "/v1/chat/completions", CHAT_BODY)
        self.fake.script_models(reply_error(503, "overloaded", type="server_error"))
        conn = self.connect()
        self.assertEqual(self.request(conn, "GET", "/v1/models")[0].status, 503)
        self.assertEqual(self.request(conn, "GET", "/v1/models")[0].status, 200)  # back to normal

    def test_request_cut_off_by_the_client_is_neither_answered_nor_recorded(self):
        self.fake.script("eins")
        raw = self.client_context.wrap_socket(socket.create_connection(
            ("127.0.0.1", self.fake.port), timeout=5), server_hostname="127.0.0.1")
        self.addCleanup(raw.close)
        raw.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Authorization: Bearer " + VALID_KEY.encode() + b"\r\n"
                    b"Content-Length: 100\r\n\r\n" + b'{"model":')
        raw.shutdown(socket.SHUT_WR)
        # The fake closes the connection once it has dealt with the request (what comes before
        # is TLS records, read raw).
        for _ in iter(lambda: raw.recv(4096), b""):
            pass
        self.assertEqual((self.fake.requests, self.fake.problems), ([], []))
        # The scripted reply is still there for the next request.
        response, body = self.request(self.connect(), "POST", "/v1/chat/completions", CHAT_BODY)
        self.assertEqual(json.loads(body)["choices"][0]["message"]["content"], "eins")

    def test_unknown_path_is_404_and_a_problem(self):
        response, _ = self.request(self.connect(), "GET", "/v1/engines")
        self.assertEqual(response.status, 404)
        self.assertEqual(len(self.fake.problems), 1)

    def test_keep_alive_is_one_connection(self):
        self.fake.script("eins", "zwei")
        conn = self.connect()
        for _ in range(2):
            response, _ = self.request(conn, "POST", "/v1/chat/completions", CHAT_BODY)
            self.assertEqual(response.status, 200)
        self.assertEqual((self.fake.connections_accepted, self.fake.tls_handshakes), (1, 1))
        first, second = self.fake.chat_requests()
        self.assertEqual(first.connection_id, second.connection_id)

        self.request(self.connect(), "GET", "/v1/models")
        self.assertEqual((self.fake.connections_accepted, self.fake.tls_handshakes), (2, 2))
        self.assertNotEqual(self.fake.requests[-1].connection_id, first.connection_id)

    def test_untrusted_client_fails_the_handshake(self):
        # Without the throw-away CA the certificate is not trusted; the fake counts that.
        conn = http.client.HTTPSConnection("127.0.0.1", self.fake.port, timeout=5,
                                           context=ssl.create_default_context())
        self.addCleanup(conn.close)
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", "/v1/models")
        deadline = time.monotonic() + 5  # the server sees the client's alert a little later
        while not self.fake.tls_failures and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual((self.fake.tls_failures, self.fake.requests), (1, []))

    def test_slow_models_reply_and_client_time_out(self):
        self.fake.models_delay = 1.0
        conn = self.connect(timeout=0.2)
        with self.assertRaises(TimeoutError):
            self.request(conn, "GET", "/v1/models")
        conn.close()
        # The fake survives the client hanging up and keeps serving.
        self.fake.models_delay = 0
        response, _ = self.request(self.connect(), "GET", "/v1/models")
        self.assertEqual(response.status, 200)

    def test_held_reply_waits_for_the_test(self):
        release = threading.Event()
        self.addCleanup(release.set)
        self.fake.script_models(fake_openai.held(reply_error(503, "later", type="server_error"),
                                                 release))
        conn, statuses = self.connect(), []
        client = threading.Thread(
            target=lambda: statuses.append(self.request(conn, "GET", "/v1/models")[0].status))
        client.start()
        self.assertTrue(self.fake.wait_for_requests(1))
        self.assertEqual(statuses, [])  # seen, not answered
        release.set()
        client.join(10)
        self.assertEqual(statuses, [503])

    def test_plain_http(self):
        with FakeOpenAI(tls=False) as fake:
            self.assertTrue(fake.base_url.startswith("http://127.0.0.1:"))
            conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=5)
            self.addCleanup(conn.close)
            response, body = self.request(conn, "GET", "/v1/models")
            self.assertEqual(response.status, 200)
            self.assertEqual(fake.tls_handshakes, 0)


class DemoQuizTest(unittest.TestCase):
    def test_bank_is_well_formed(self):
        for level in fake_openai.LEVELS:
            self.assertGreaterEqual(sum(q.level == level for q in fake_openai.BANK), 6, level)
        keys = [q.key() for q in fake_openai.BANK]
        self.assertEqual(len(keys), len(set(keys)))
        for q in fake_openai.BANK:
            self.assertIn(len(q.options), (3, 4), q)
            self.assertEqual(len(set(q.options)), len(q.options), q)
            self.assertLess(q.answer, len(q.options), q)
            self.assertIn("a) ", q.text())

    def test_asks_at_the_requested_level_without_immediate_repeats(self):
        quiz = fake_openai.DemoQuiz(seed=1)
        asked = [quiz({"messages": [{"role": "user", "content": "中級の問題を出してください。"}]})
                 for _ in range(20)]
        bank = {q.text(): q for q in fake_openai.BANK}
        self.assertTrue(all(bank[text].level == "中級" for text in asked))
        self.assertTrue(all(a != b for a, b in zip(asked, asked[1:])))
        per_level = sum(q.level == "中級" for q in fake_openai.BANK)
        self.assertEqual(len(set(asked[:per_level])), per_level)  # all asked before any repeat

    def test_grades_by_letter_or_word(self):
        quiz = fake_openai.DemoQuiz(seed=2)
        question = quiz({"messages": [{"role": "user", "content": "上級"}]})
        q = next(q for q in fake_openai.BANK if q.text() == question)
        right, wrong = q.options[q.answer], q.options[(q.answer + 1) % len(q.options)]

        def grade(answer):
            prompt = "問題:\n%s\nユーザーの回答: %s\n採点してください。" % (question, answer)
            return quiz({"model": "gpt-3.5-turbo", "messages": [
                {"role": "system", "content": "採点者"}, {"role": "user", "content": prompt}]})

        for answer in (q.letter, q.letter.upper() + ")", "%s) %s" % (q.letter, right), right,
                       "ａ" if q.letter == "a" else right):
            self.assertEqual(grade(answer).split("\n")[0], "--正--", answer)
        for answer in (wrong, "z", ""):
            reply = grade(answer)
            self.assertEqual(reply.split("\n")[0], "--誤--", answer)
            self.assertIn("正解は %s) %s です。" % (q.letter, right), reply)


if __name__ == "__main__":
    unittest.main()
