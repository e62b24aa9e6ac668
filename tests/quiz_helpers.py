"""Shared pieces of the quiz tests: the program's texts as shown, scripted challenges and the
screen a challenge shows when played through pipes (input is not echoed, so each prompt is
followed directly by the next output).

    class T(quiz_helpers.QuizTestCase):
        def test_something(self):
            self.fake.script(*challenge_replies(QUESTIONS, ["--正--"] * 5))
            result = self.play(challenge_input("1", ANSWERS, "n"))
"""

import harness
import program_texts as texts
from fake_openai import VALID_KEY

# ---- the program's texts as a challenge shows them through pipes

SAVED_KEY_ACCEPTED_LINE = texts.SAVED_KEY_ACCEPTED + "\n"
BANNER = "".join(line + "\n" for line in texts.BANNER_LINES)
LEVEL_MENU_LINES = texts.LEVEL_MENU_TITLE + "\n" + texts.LEVEL_MENU + "\n"
DUPLICATE_WARNING_LINE = texts.DUPLICATE_WARNING + "\n"
GRADING_HEADING_LINES = "\n" + texts.GRADING_HEADING + "\n"  # after a blank line
FAREWELL_LINE = texts.FAREWELL + "\n"
END_OF_INPUT_ERROR_LINE = texts.ERROR_PREFIX + texts.END_OF_INPUT + "\n"  # on stderr
REMARKS = {  # by the number of correct answers
    5: texts.REMARK_ALL_CORRECT,
    4: texts.REMARK_THREE_OR_MORE,
    3: texts.REMARK_THREE_OR_MORE,
    2: texts.REMARK_ONE_OR_MORE,
    1: texts.REMARK_ONE_OR_MORE,
    0: texts.REMARK_NONE_CORRECT,
}


def question_heading_line(n):
    return texts.QUESTION_HEADING % n + "\n"


# ---- test data

CORRECT = "--正--\n正解です。"
WRONG = "--誤--\n不正解です。"

# Five distinct questions and answers that need no stripping.
QUESTIONS = ["問題%d: 正しいものを選んでください。\na) eins\nb) zwei" % n for n in range(1, 6)]
ANSWERS = ["a", "b", "a", "b", "a"]


def challenge_replies(questions, gradings):
    """The chat replies of one challenge in request order: question 1, grading 1, ..."""
    assert len(questions) == len(gradings) == 5
    replies = []
    for question, grading in zip(questions, gradings):
        replies += [question, grading]
    return replies


def challenge_input(level, answers, replay=None):
    lines = [level, *answers] + ([] if replay is None else [replay])
    return "".join(line + "\n" for line in lines)


def challenge_screen(questions, gradings, correct):
    """What one challenge shows from the level menu to the replay prompt, given the question
    and grading texts as shown."""
    out = LEVEL_MENU_LINES + texts.LEVEL_PROMPT
    for n, (question, grading) in enumerate(zip(questions, gradings), 1):
        out += (question_heading_line(n) + question + "\n" + texts.ANSWER_PROMPT
                + GRADING_HEADING_LINES + grading + "\n")
    out += texts.FINAL_RESULT % (correct, 5) + "\n" + REMARKS[correct] + "\n\n"
    return out + texts.REPLAY_PROMPT


class QuizTestCase(harness.KlevarinTestCase):
    """Runs the program with a valid key in the environment, so the key step only confirms it
    with one GET /models and the quiz starts right after the banner."""

    maxDiff = None

    def play(self, stdin, timeout=20, **env):
        env.setdefault("OPENAI_API_KEY", VALID_KEY)
        return self.run_piped(stdin, env=self.env(**env), timeout=timeout)

    def assertEnded(self, result, status):
        self.assertEqual(result.returncode, status, result)

    def requests_for(self, model):
        return [r for r in self.fake.chat_requests() if (r.json or {}).get("model") == model]

    def question_requests(self):
        return self.requests_for(texts.QUESTION_MODEL)

    def grading_requests(self):
        return self.requests_for(texts.GRADING_MODEL)

    def user_message(self, request):
        """The content of the request's user message (its second message)."""
        return request.messages()[1]["content"]
