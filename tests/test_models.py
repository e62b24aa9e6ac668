"""The question and grading models as settings, and what the player is told when the service
refuses a model: which setting to change, where, and which models the service offers."""

import json
import os
import re
import unittest

import harness
from fake_openai import (MODELS_JSON, model_entry, reply_error, reply_json, reply_raw,
                         reply_text)
from program_texts import (ANSWER_PROMPT, ERROR_PREFIX, GRADING_SYSTEM_MESSAGE, LEVEL_PROMPT,
                           LEVEL_REQUESTS, QUESTION_SYSTEM_MESSAGE, THEME_SEPARATOR, THEMES,
                           grading_prompt)
from quiz_helpers import (ANSWERS, BANNER, CORRECT, END_OF_INPUT_ERROR_LINE, FAREWELL_LINE,
                          LEVEL_MENU_LINES, QUESTIONS, SAVED_KEY_ACCEPTED_LINE, QuizTestCase,
                          challenge_input, challenge_replies, challenge_screen,
                          question_heading_line)

QUESTION_SETTING = "KLEVARIN_QUESTION_MODEL"
GRADING_SETTING = "KLEVARIN_GRADING_MODEL"
QUESTION_ROLE = "問題を作るモデル"
GRADING_ROLE = "採点するモデル"

UP_TO_QUESTION_1 = (SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES + LEVEL_PROMPT
                    + question_heading_line(1))

# What OpenAI's list looks like: chat models among others, some of them retired.
OPENAI_LIST = [
    model_entry("gpt-4o", created=1715367049),
    model_entry("text-embedding-3-small", created=1705948997),
    model_entry("gpt-4.1-mini", created=1744318173),
    model_entry("gpt-4", created=1687882411, shutdown_date="2021-10-23"),
    model_entry("gpt-3.5-turbo", created=1677610602, shutdown_date="2020-01-01"),
    model_entry("dall-e-3", created=1698785189),
    model_entry("gpt-4o-mini", created=1721172741, shutdown_date="2999-12-31"),
    model_entry("gpt-old\n" + harness.VALID_KEY, created=1600000000),
]
OPENAI_OFFERED = ["gpt-4.1-mini", "gpt-4o-mini", "gpt-4o", "gpt-old ***"]


def refusal_line(role, setting, name, path, offered=(), detail=None):
    example = offered[0] if offered else "モデル名"
    line = (ERROR_PREFIX + role + "「" + name + "」は、このサービスでは提供されていません"
            "（提供が終了した可能性があります）。使うモデルは設定 " + setting + " で変えられます。"
            "設定ファイル " + path + " に「" + setting + "=" + example + "」のような行を書き加えて"
            "ください。その行がすでにあれば書き換えてください。環境変数 " + setting
            + " が設定されている場合は、そちらが優先されます。")
    if offered:
        line += "このサービスで使えるモデルの例: " + "、".join(offered) + "。"
    if detail:
        line += "\n詳細: " + detail
    return line + "\n"


def not_offered_detail(model):
    return "The model `%s` does not exist or you do not have access to it." % model


class ModelSettingsTest(QuizTestCase):
    def remove_settings(self):
        try:
            os.remove(self.settings_path())
        except FileNotFoundError:
            pass

    def play_one_answer(self, **env):
        """Plays the first question's answer; input ends at the second question's prompt."""
        self.fake.script(QUESTIONS[0], CORRECT, QUESTIONS[1])
        result = self.play("1\na\n", **env)
        self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
        return [r.json["model"] for r in self.fake.chat_requests()]

    def test_where_the_models_come_from(self):
        cases = [
            ("settings file", QUESTION_SETTING + "=gpt-4.1-mini\n" + GRADING_SETTING
             + "='gpt-4o-mini'\n", {}, "gpt-4.1-mini", "gpt-4o-mini"),
            ("environment", None,
             {QUESTION_SETTING: "llama3.1:8b", GRADING_SETTING: "qwen2.5:7b-instruct"},
             "llama3.1:8b", "qwen2.5:7b-instruct"),
            ("environment wins", QUESTION_SETTING + "=from-file\n" + GRADING_SETTING
             + "=also-from-file\n", {GRADING_SETTING: "from-environment"},
             "from-file", "from-environment"),
            ("used exactly as given", None, {QUESTION_SETTING: " gpt-4o ", GRADING_SETTING: "Ä/ß"},
             " gpt-4o ", "Ä/ß"),
            ("empty means the default", GRADING_SETTING + "=\n", {QUESTION_SETTING: ""},
             "gpt-4", "gpt-3.5-turbo"),
            ("none", None, {}, "gpt-4", "gpt-3.5-turbo"),
        ]
        for name, settings, env, question_model, grading_model in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                if settings is None:
                    self.remove_settings()
                else:
                    self.write_settings(settings)
                self.assertEqual(self.play_one_answer(**env),
                                 [question_model, grading_model, question_model])

    def test_requests_without_settings_are_unchanged(self):
        self.play_one_answer()
        question, grading, _ = self.fake.chat_requests()
        user = question.json["messages"][1]["content"]
        self.assertIn(user.split(THEME_SEPARATOR)[1], THEMES)
        expected = [
            {"model": "gpt-4", "messages": [
                {"role": "system", "content": QUESTION_SYSTEM_MESSAGE},
                {"role": "user", "content": LEVEL_REQUESTS["初級"] + THEME_SEPARATOR
                 + user.split(THEME_SEPARATOR)[1]}]},
            {"model": "gpt-3.5-turbo", "messages": [
                {"role": "system", "content": GRADING_SYSTEM_MESSAGE},
                {"role": "user", "content": grading_prompt(QUESTIONS[0], "a")}]},
        ]
        for request, body in zip((question, grading), expected):
            self.assertEqual(request.body, json.dumps(body, ensure_ascii=False,
                                                      separators=(",", ":")).encode("utf-8"))


class RefusedModelTest(QuizTestCase):
    def test_refused_question_model(self):
        self.fake.offer_models(*OPENAI_LIST)
        result = self.play("1\n")
        self.assertEnded(result, 1)
        self.assertEqual(result.stdout, UP_TO_QUESTION_1)
        self.assertEqual(result.stderr, refusal_line(
            QUESTION_ROLE, QUESTION_SETTING, "gpt-4", self.settings_path(), OPENAI_OFFERED,
            not_offered_detail("gpt-4")))
        self.assertEqual(len(self.fake.chat_requests()), 1)  # not retried
        key_check, listing = self.fake.models_requests()
        self.assertEqual(listing.bearer, harness.VALID_KEY)

    def test_refused_grading_model(self):
        self.fake.offer_models(*OPENAI_LIST)
        self.fake.script(QUESTIONS[0])
        result = self.play("1\na\n", **{QUESTION_SETTING: "gpt-4o"})
        self.assertEnded(result, 1)
        self.assertEqual(result.stdout, UP_TO_QUESTION_1 + QUESTIONS[0] + "\n" + ANSWER_PROMPT)
        self.assertEqual(result.stderr, refusal_line(
            GRADING_ROLE, GRADING_SETTING, "gpt-3.5-turbo", self.settings_path(), OPENAI_OFFERED,
            not_offered_detail("gpt-3.5-turbo")))
        self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                         ["gpt-4o", "gpt-3.5-turbo"])

    def test_refusals_and_listings(self):
        local_list = [model_entry(m) for m in ("llama3.1:8b", "qwen2.5:7b", "mistral")]
        odd_name = "my-" + harness.VALID_KEY + "\x1b[2J"
        cases = [
            # A local server's names are listed as given.
            ("local server", {QUESTION_SETTING: "llama3"}, [reply_json({"data": local_list})],
             reply_error(404, "model 'llama3' not found", type="api_error"),
             lambda path: refusal_line(QUESTION_ROLE, QUESTION_SETTING, "llama3", path,
                                       ["llama3.1:8b", "qwen2.5:7b", "mistral"],
                                       "model 'llama3' not found")),
            # A failed listing leaves the list out; a 404 without a body gives no detail.
            ("listing fails", {}, [reply_error(500, "down", type="server_error")],
             reply_raw("", status=404),
             lambda path: refusal_line(QUESTION_ROLE, QUESTION_SETTING, "gpt-4", path)),
            ("listing unreadable", {}, [reply_raw("<html>", content_type="text/html")],
             reply_raw("", status=404),
             lambda path: refusal_line(QUESTION_ROLE, QUESTION_SETTING, "gpt-4", path)),
            # model_not_found refuses whatever the status, and is not retried even when the
            # service says it may be; the name from the environment is shown safely.
            ("model_not_found with 400", {QUESTION_SETTING: odd_name},
             [reply_json({"data": []})],
             reply_error(400, "No such model.", code="model_not_found",
                         headers={"x-should-retry": "true", "retry-after-ms": "0"}),
             lambda path: refusal_line(QUESTION_ROLE, QUESTION_SETTING, "my-***\ufffd[2J", path,
                                       (), "No such model.")),
        ]
        for name, env, listing, refusal, expected_line in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                self.fake.script_models(reply_json(MODELS_JSON), *listing)
                self.fake.script(refusal)
                result = self.play("1\n", **env)
                self.assertEnded(result, 1)
                self.assertEqual(result.stderr, expected_line(self.settings_path()))
                self.assertNotIn(harness.VALID_KEY, result.stdout + result.stderr)
                self.assertEqual(len(self.fake.chat_requests()), 1)
                self.assertEqual(len(self.fake.models_requests()), 2)

    def test_player_follows_the_message(self):
        # A service that offers only other models: each refusal names the line to write; with
        # both lines in the settings file a whole challenge is played.
        self.fake.offer_models(model_entry("gpt-4.1-mini", created=2),
                               model_entry("gpt-4o-mini", created=1))
        self.write_settings("# my settings\n")
        self.fake.script(QUESTIONS[0])  # asked for twice: the first request is refused
        for setting in (QUESTION_SETTING, GRADING_SETTING):
            result = self.play("1\na\n")
            self.assertEnded(result, 1)
            self.assertIn("設定ファイル " + self.settings_path() + " に", result.stderr)
            line = re.search(r"「(KLEVARIN_\w+=[^」]*)」", result.stderr).group(1)
            self.assertEqual(line, setting + "=gpt-4.1-mini")
            with open(self.settings_path(), "a", encoding="utf-8") as f:
                f.write(line + "\n")
        self.fake.script(*challenge_replies(QUESTIONS, [CORRECT] * 5))
        result = self.play(challenge_input("1", ANSWERS, "n"))
        self.assertEnded(result, 0)
        self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER
                         + challenge_screen(QUESTIONS, [CORRECT] * 5, 5) + FAREWELL_LINE)
        self.assertEqual({r.json["model"] for r in self.fake.chat_requests()[-10:]},
                         {"gpt-4.1-mini"})


if __name__ == "__main__":
    unittest.main()
