"""How a streamed reply ends, as services and networks end it: [DONE] ends it at once even on a
connection kept open; a stream cut short of [DONE] or a finish_reason, a connection closed in
the headers or inside an event are dropped connections, asked again with a line that says so;
an error sent inside the stream reads as the same error sent whole; a byte order mark before
the first event is no part of it; a stream that brings only keep-alive comments times out.
A question is never shown or graded cut short."""

import json
import threading
import unittest

import harness
import program_texts as texts
from fake_openai import (VALID_KEY, model_entry, reply_bytes, reply_sse, reply_text, sse_comment,
                         sse_error, sse_event, sse_finish, sse_wait)
from quiz_helpers import CORRECT, QuizTestCase

QUESTION = "問題1: 「こんにちは」はドイツ語で？\na) Hallo\nb) Tschüss"
NO_WAIT = {"retry-after-ms": "0"}
HEADERS = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"


def sse_data(obj):
    return b"data: " + json.dumps(obj, ensure_ascii=False).encode() + b"\n\n"


def text_chunk(text, finish=None):
    return sse_data({"choices": [{"index": 0, "delta": {"content": text},
                                  "finish_reason": finish}]})


def events(question):
    """A whole streamed question, its body as events: the text in three chunks, usage, [DONE]."""
    return ([sse_data({"choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]})]
            + [text_chunk(question[i:j]) for i, j in ((0, 9), (9, 20), (20, None))]
            + [sse_data({"choices": [], "usage": {"total_tokens": 9}}), b"data: [DONE]\n\n"])


EVENTS = events(QUESTION)


def framed(framing, question):
    """The whole response as bytes, its body chunked or ended by closing the connection; and the
    offset at which the program has all it needs (the end of [DONE])."""
    if framing == "chunked":
        body = b"".join(b"%x\r\n%s\r\n" % (len(e), e) for e in events(question))
        done = len(body) - 2
        body += b"0\r\n\r\n"
        head = HEADERS + b"Transfer-Encoding: chunked\r\nretry-after-ms: 0\r\n\r\n"
    else:
        body = b"".join(events(question))
        done = len(body)
        head = HEADERS + b"Connection: close\r\nretry-after-ms: 0\r\n\r\n"
    return head + body, len(head) + done


def sampled_offsets(data, done):
    """Cut points over the whole response: in and at the end of the status line and the
    headers, at and inside each event, and at and after the end."""
    marks = {0, 5, data.index(b"\r\n"), data.index(b"\r\n") + 2, data.index(b"\r\n\r\n"),
             data.index(b"\r\n\r\n") + 2, data.index(b"\r\n\r\n") + 4, done - 1, done, len(data)}
    at = data.index(b"\r\n\r\n") + 4
    while True:
        at = data.find(b"data: ", at + 1)
        if at < 0:
            break
        marks.update({at, at + 3, at + 20, data.index(b"\n\n", at) + 1, data.index(b"\n\n", at) + 2})
    return sorted(m for m in marks if 0 <= m <= len(data))


class StreamEndingsTest(QuizTestCase):

    def setUp(self):
        super().setUp()
        self.never = threading.Event()
        self.addCleanup(self.never.set)

    def start(self, *replies, **env):
        self.fake.script(*replies)
        # TERM=dumb: no waiting line among what the tests read.
        s = self.spawn(env=self.env(OPENAI_API_KEY=VALID_KEY, TERM="dumb", **env))
        s.expect(texts.LEVEL_PROMPT)
        s.sendline("1")
        return s

    def question_screen(self, s):
        """What the first question's turn showed, from under its heading to the answer prompt."""
        s.expect(texts.ANSWER_PROMPT, timeout=30)
        start = s.text.index(texts.QUESTION_HEADING % 1) + len(texts.QUESTION_HEADING % 1) + 1
        return s.text[start:s.text.index(texts.ANSWER_PROMPT, start)]

    def test_endings(self):
        # name, the first try, what shows before the whole question, more env
        cases = [
            ("[DONE] on a connection kept open", reply_sse(QUESTION, keep_open=self.never), "",
             {}),
            ("no [DONE], the connection closed at an event's end",
             reply_sse("Was ist", cut=True, framing="close"),
             "Was ist\n" + texts.CUT_OFF + "\n" + texts.RETRY + "\n", {}),
            ("closed in the headers", reply_bytes(HEADERS), texts.RETRY_AFTER_CUT + "\n", {}),
            ("closed inside an event",
             reply_bytes(HEADERS + b"Connection: close\r\n\r\n" + EVENTS[0] + EVENTS[1][:25]),
             texts.RETRY_AFTER_CUT + "\n", {}),
            ("an error after some text",
             reply_sse("Teil", sse_error("The server is overloaded"), headers=NO_WAIT),
             "Teil\n" + texts.CUT_OFF + "\n" + texts.RETRY + "\n", {}),
            ("only keep-alive comments", reply_sse(sse_comment("PROCESSING"), sse_wait(self.never)),
             texts.RETRY_AFTER_TIMEOUT + "\n", {"KLEVARIN_STREAM_STALL_SECONDS": "1"}),
        ]
        for name, first_try, before, env in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                s = self.start(first_try, reply_sse(QUESTION), **env)
                self.assertEqual(self.question_screen(s), before + QUESTION + "\n")
                self.assertEqual(len(self.question_requests()), 1 if not before else 2)
                s.close()

    def test_done_ends_the_reply_at_once_and_whole_questions_only_are_graded(self):
        s = self.start(reply_sse(QUESTION, keep_open=self.never), reply_text(CORRECT),
                       reply_sse("問題2", keep_open=self.never))
        self.assertEqual(self.question_screen(s), QUESTION + "\n")
        s.sendline("a")
        s.expect(CORRECT)
        self.assertIn(QUESTION, self.user_message(self.grading_requests()[0]))
        # Asked once: the grading came next.
        self.assertEqual([r.json["model"] for r in self.fake.chat_requests()[:2]],
                         [texts.QUESTION_MODEL, texts.GRADING_MODEL])

    def test_a_byte_order_mark_before_the_first_event(self):
        s = self.start(reply_sse(QUESTION[:4], QUESTION[4:], bom=True))
        self.assertEqual(self.question_screen(s), QUESTION + "\n")

    def test_a_finish_reason_ends_a_stream_without_done(self):
        for framing in ("close", "chunked"):
            with self.subTest(framing):
                self.fake = self.start_fake()
                s = self.start(reply_sse(QUESTION, sse_finish(), cut=True, framing=framing))
                self.assertEqual(self.question_screen(s), QUESTION + "\n")
                self.assertEqual(len(self.question_requests()), 1)

    def test_errors_inside_a_stream_read_as_the_same_error_sent_whole(self):
        quota = {"code": "insufficient_quota", "message": "You exceeded your current quota",
                 "type": "insufficient_quota"}
        cases = [
            # Retried as a failure of the service is, then said with its words.
            ("an error object first", [reply_sse(sse_error("The server is overloaded"),
                                                 headers=NO_WAIT)] * 3,
             "%sでエラーが起きました。", "The server is overloaded", 3),
            ("event: error with a used-up quota",
             [reply_sse(sse_event(json.dumps({"error": quota}), "error"))],
             "%sのアカウントの利用上限に達したため、リクエストが拒否されました。",
             "You exceeded your current quota", 1),
            ("event: error in a shape of its own", [reply_sse(sse_event(json.dumps(quota), "error"))],
             "%sのアカウントの利用上限に達したため、リクエストが拒否されました。",
             "You exceeded your current quota", 1),
        ]
        for name, replies, first_line, words, tries in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                s = self.start(*replies)
                self.assertEqual(s.expect_exit(timeout=30), 1)
                service = texts.LOCAL_SERVICE % self.fake.port
                self.assertIn(texts.ERROR_PREFIX + first_line % service + "\n", s.text)
                self.assertIn(texts.DETAIL_OPENING + words + "\n", s.text)
                self.assertNotIn("状態コード", s.text)
                self.assertEqual(len(self.question_requests()), tries)

    def test_a_model_refused_inside_a_stream_leads_to_the_choice(self):
        # The fake offers gpt-4 too, so that the refusal is the stream's own.
        self.fake.offer_models(model_entry("gpt-4"), model_entry("gpt-4.1-mini"))
        refusal = {"error": {"message": "The model `gpt-4` does not exist", "code": "model_not_found",
                             "type": "invalid_request_error"}}
        s = self.start(reply_sse(sse_event(json.dumps(refusal))), reply_sse(QUESTION))
        s.expect(texts.MODEL_LIST_TITLE)
        s.expect(texts.MODEL_NUMBER_PROMPT % "1")
        s.sendline("1")
        # Saved once the reply has come, below its text.
        saved = texts.MODEL_SAVED % (self.settings_path(), "KLEVARIN_QUESTION_MODEL", "gpt-4.1-mini")
        s.expect(QUESTION + "\n" + saved + "\n" + texts.ANSWER_PROMPT)
        self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                         ["gpt-4", "gpt-4.1-mini"])

    def test_a_cut_anywhere_is_asked_again_and_never_shown_as_whole(self):
        # Each question's first try is cut at the next offset; a try cut before [DONE] came is
        # asked again and the retry comes whole. Five questions a challenge, challenges until
        # every offset of both framings was met.
        plan = []
        for framing in ("chunked", "close"):
            for k in range(len(sampled_offsets(*framed(framing, QUESTION)))):
                question = "%s (%d)" % (QUESTION, len(plan))
                data, done = framed(framing, question)
                offset = sampled_offsets(data, done)[k]
                plan.append((framing, offset, question, offset < done))
                self.fake.script(reply_bytes(data, cut_after=offset),
                                 *([reply_bytes(data)] if offset < done else []),
                                 reply_text(CORRECT))
        self.assertGreater(len(plan), 40)
        # Whatever is asked after the last grading waits till the test is over.
        self.fake.script(reply_sse(sse_wait(self.never)))
        s = self.spawn(env=self.env(OPENAI_API_KEY=VALID_KEY, TERM="dumb"))
        for challenge in range(0, len(plan), 5):
            s.expect(texts.LEVEL_PROMPT)
            s.sendline("1")
            for n in range(challenge, min(challenge + 5, len(plan))):
                framing, offset, question, _ = plan[n]
                with self.subTest(framing=framing, offset=offset):
                    s.expect(question + "\n" + texts.ANSWER_PROMPT, timeout=30)
                    s.sendline("a")
                    s.expect(CORRECT)
            if challenge + 5 < len(plan):
                s.expect(texts.REPLAY_PROMPT)
                s.sendline("y")
        gradings = self.grading_requests()
        self.assertEqual(len(gradings), len(plan))
        for n, request in enumerate(gradings):
            with self.subTest(graded=plan[n][:2]):
                self.assertIn("\n" + plan[n][2] + "\n", self.user_message(request))
        self.assertEqual(len(self.question_requests()), sum(1 + p[3] for p in plan))


if __name__ == "__main__":
    unittest.main()
