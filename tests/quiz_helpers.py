"""Shared pieces of the quiz tests: the program's texts, scripted challenges and the screen a
challenge shows when played through pipes (input is not echoed, so each prompt is followed
directly by the next output).

    class T(quiz_helpers.QuizTestCase):
        def test_something(self):
            self.fake.script(*challenge_replies(QUESTIONS, ["--正--"] * 5))
            result = self.play(challenge_input("1", ANSWERS, "n"))
"""

import harness
from fake_openai import VALID_KEY

# ---- texts the program shows (src/input_key2.cpp, src/main2.cpp, src/console.cpp)

KEY_ACCEPTED = "保存されたAPIキーが確認されました。アクセスを許可します。\n"
_RULE = "\u3000\u3000\u3000*******************************************"
BANNER = "\n".join([
    "", _RULE, "", "\u3000\u3000\u3000 Klevarin\u3000【Brastelo】", "",
    "\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000 \u3000制作：Brastelo", "",
    _RULE, "", ""])
LEVEL_MENU = "問題のレベルを選んでください：\n1: 初級  2: 中級  3: 上級\n"
LEVEL_PROMPT = "レベル番号（1〜3）を入力してください: "
ANSWER_PROMPT = "あなたの答えを入力してください: "
DUPLICATE_WARNING = "⚠️ 同じ問題が生成されたため、再生成します…\n"
GRADING_HEADING = "\n【採点結果】\n"
REPLAY_PROMPT = "もう一度挑戦しますか？（y / n）: "
FAREWELL = "またいつでも挑戦してね！🦊\n"
END_OF_INPUT = "エラー: 入力が終了しました。プログラムを終了します。\n"
REMARKS = {
    5: "すごい！満点だよ！この調子でどんどん進もう！🦊✨",
    4: "よく頑張ったね！あと少しで満点だったよ！🍂",
    3: "よく頑張ったね！あと少しで満点だったよ！🍂",
    2: "うんうん、挑戦することが大事！次はもっといける！🌱",
    1: "うんうん、挑戦することが大事！次はもっといける！🌱",
    0: "最初の一歩は踏み出した！次はきっと正解できるよ！🔥",
}

# ---- what the program sends

QUESTION_MODEL = "gpt-4"
GRADING_MODEL = "gpt-3.5-turbo"
QUESTION_SYSTEM = "あなたは親切な教育アシスタントです。"
GRADING_SYSTEM = "あなたは親切なドイツ語教師です。"
LEVEL_REQUESTS = {
    level: level + "レベルのドイツ語の問題を1問出してください。問題文は日本語で、選択肢はドイツ語のみでお願いします。"
    for level in ("初級", "中級", "上級")
}
THEMES = (
    "食べ物に関する表現", "旅行に関する表現", "感情を表す表現", "買い物に関する表現",
    "天気に関する表現", "家族に関する表現", "趣味に関する表現", "学校生活に関する表現",
    "仕事に関する表現", "交通手段に関する表現",
)
THEME_SEPARATOR = " テーマ: "

CORRECT = "--正--\n正解です。"
WRONG = "--誤--\n不正解です。"

# Five distinct questions and answers that need no stripping.
QUESTIONS = ["問題%d: 正しいものを選んでください。\na) eins\nb) zwei" % n for n in range(1, 6)]
ANSWERS = ["a", "b", "a", "b", "a"]


def grading_prompt(question, answer):
    return ("\n以下はドイツ語の問題です。\n\n" + question + "\n\nユーザーの回答: " + answer
            + "\n\nこの回答が正しいかどうかを採点し、正しい時は、--正--、間違っている時は、"
              "--誤--と表記してください。その理由を日本語で説明してください。\n")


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
    out = LEVEL_MENU + LEVEL_PROMPT
    for n, (question, grading) in enumerate(zip(questions, gradings), 1):
        out += "\n【第%d問】\n%s\n%s%s%s\n" % (n, question, ANSWER_PROMPT, GRADING_HEADING, grading)
    out += "\n【最終結果】あなたの正解数は %d / 5 です！\n%s\n\n" % (correct, REMARKS[correct])
    return out + REPLAY_PROMPT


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
        return self.requests_for(QUESTION_MODEL)

    def grading_requests(self):
        return self.requests_for(GRADING_MODEL)

    def user_message(self, request):
        """The content of the request's user message (its second message)."""
        return request.messages()[1]["content"]
