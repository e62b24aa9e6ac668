"""Service text as the quiz reads and shows it: broken UTF-8 and lone surrogate escapes are
read as U+FFFD and the quiz goes on; the key inside a reply is never shown."""

import unittest

import harness
from fake_openai import reply_raw
from program_texts import ANSWER_PROMPT, GRADING_HEADING, LEVEL_PROMPT
from quiz_helpers import (BANNER, END_OF_INPUT_ERROR_LINE, LEVEL_MENU_LINES,
                          SAVED_KEY_ACCEPTED_LINE, QuizTestCase, question_heading_line)

UP_TO_QUESTION_1 = (SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES + LEVEL_PROMPT
                    + question_heading_line(1))
KEY = harness.VALID_KEY


def reply_body(content_json, extra=b""):
    """A chat completion whose content is the given JSON string text (bytes, quotes included)."""
    return reply_raw(b'{"id":"chatcmpl-1","object":"chat.completion"' + extra
                     + b',"choices":[{"index":0,"message":{"role":"assistant","content":'
                     + content_json + b'},"finish_reason":"stop"}]}')


def escaped(text):
    """Every character of text as a \\u escape."""
    return "".join("\\u%04x" % ord(c) for c in text).encode("ascii")


class ReplyTextTest(QuizTestCase):
    def test_replies_are_read_and_shown_safely(self):
        cases = [
            # Invalid UTF-8 in the text, and in a field the quiz never reads.
            ("invalid UTF-8", reply_body(b'"Frage \xff\xfe: a) sch\xc3n b) \xe3\x81"',
                                         extra=b',"model":"x\xc3"'),
             "Frage \ufffd\ufffd: a) sch\ufffdn b) \ufffd"),
            # Surrogate escapes without their partner; a proper pair stays one character.
            ("lone surrogates", reply_body(b'"A\\ud800B \\udc00 \\\\ud800 \\ud83d\\ude00"'),
             "A\ufffdB \ufffd \\ud800 \U0001F600"),
            # The key, raw and as escapes.
            ("key", reply_body(b'"Schl\\u00fcssel: ' + KEY.encode() + b" / " + escaped(KEY)
                               + b'"'),
             "Schlüssel: *** / ***"),
        ]
        for name, question, shown in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                grading = reply_body(b'"--\xe6\xad\xa3--\\n' + escaped(KEY) + b' \xff"')
                self.fake.script(question, grading, "Frage 2")
                result = self.play("1\na\n")
                self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
                self.assertEqual(result.stdout, UP_TO_QUESTION_1 + shown + "\n" + ANSWER_PROMPT
                                 + "\n" + GRADING_HEADING + "\n--正--\n*** \ufffd\n"
                                 + question_heading_line(2) + "Frage 2\n" + ANSWER_PROMPT)
                self.assertEqual(len(self.fake.chat_requests()), 3)


if __name__ == "__main__":
    unittest.main()
