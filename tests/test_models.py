"""The question and grading models as settings, and what happens when the service refuses a
model: the player chooses another one in the dialogue, which is saved and used from then on; or
chooses none, and is told which setting to change and where."""

import json
import os
import re
import threading
import unittest

import harness
from fake_openai import (CHAT, MODELS_JSON, TODAY_MODELS, held, model_entry, models_json,
                         reply_error, reply_json, reply_raw, reply_text)
from program_texts import (ALLOW_WRITING, ANSWER_PROMPT, CHECK_THE_NAME, CHOOSE_ANOTHER,
                           CHOSEN_MODEL_REFUSED, COULD_NOT_WRITE, DETAIL_OPENING,
                           DIGITS_ARE_NO_NAME, ERROR_PREFIX, EXAMPLE_MODEL_NAME, GRADING_ROLE,
                           GRADING_SYSTEM_MESSAGE, LEVEL_PROMPT, LEVEL_REQUESTS, LOCAL_SERVICE,
                           MEND_FILE, MEND_SETTINGS_FOLDER, MODEL_IN_ENVIRONMENT,
                           MODEL_LIST_TITLE, MODEL_NAME_PROMPT, MODEL_NOT_CHOSEN,
                           MODEL_NUMBER_PROMPT, MODEL_REFUSED, MODEL_SAVED, NAME_NOT_SHOWN,
                           NAME_TOO_LONG, NO_MODEL_LIST, NOT_USED, NOTHING_LEFT, NUMBER_RANGE,
                           OLLAMA_PULL, OWNER_CANNOT_WRITE, QUESTION_ROLE,
                           QUESTION_SYSTEM_MESSAGE, SAME_CHOICE, SETTINGS_FILE_NAMED, THEMES,
                           THEME_SEPARATOR, WRONG_NUMBER, grading_prompt)
from quiz_helpers import (ANSWERS, BANNER, CORRECT, END_OF_INPUT_ERROR_LINE, FAREWELL_LINE,
                          GRADING_HEADING_LINES, LEVEL_MENU_LINES, QUESTIONS,
                          SAVED_KEY_ACCEPTED_LINE, WRONG, QuizTestCase, challenge_input,
                          challenge_replies, challenge_screen, question_heading_line)

QUESTION_SETTING = "KLEVARIN_QUESTION_MODEL"
GRADING_SETTING = "KLEVARIN_GRADING_MODEL"
DEFAULT_MODELS = {QUESTION_ROLE: "gpt-4", GRADING_ROLE: "gpt-3.5-turbo"}

UP_TO_QUESTION_1 = (SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES + LEVEL_PROMPT
                    + question_heading_line(1))

# What OpenAI's list looks like: chat models among others, some of them retired, and models
# that cannot chat, some of them the newest.
OPENAI_LIST = [
    model_entry("gpt-4o", created=1715367049),
    model_entry("text-embedding-3-small", created=1705948997),
    model_entry("gpt-4o-transcribe", created=1742068463),
    model_entry("gpt-4.1-mini", created=1744318173),
    model_entry("gpt-4", created=1687882411, shutdown_date="2021-10-23"),
    model_entry("gpt-3.5-turbo", created=1677610602, shutdown_date="2020-01-01"),
    model_entry("dall-e-3", created=1698785189),
    model_entry("gpt-image-1", created=1745517030),
    model_entry("gpt-4o-mini-tts", created=1742403959),
    model_entry("gpt-4o-realtime-preview", created=1727659998),
    model_entry("gpt-audio", created=1756339249),
    model_entry("omni-moderation-latest", created=1731689265),
    model_entry("gpt-4o-mini", created=1721172741, shutdown_date="2999-12-31"),
    model_entry("gpt-old\n" + harness.VALID_KEY, created=1800000000),
    model_entry("gpt-" + harness.VALID_KEY, created=1800000000),
]
OPENAI_OFFERED = ["gpt-4.1-mini", "gpt-4o-mini", "gpt-4o"]


# The list request is tried three times, as a chat request is, before the name prompt comes.
NO_WAIT = {"retry-after-ms": "0"}
LIST_FAILS = [reply_error(500, "down", type="server_error", headers=NO_WAIT)] * 3


def numbers(count):
    return "1" if count == 1 else NUMBER_RANGE % count


def wrong_number_line(count):
    return WRONG_NUMBER % numbers(count) + "\n"


def refusal_lines(role, name, service):
    """The refusal on the fake's machine: how Ollama downloads a name that is no default."""
    out = MODEL_REFUSED % (role, name, service) + "\n"
    return out if name == DEFAULT_MODELS[role] else out + OLLAMA_PULL % name + "\n"


def choice_screen(role, name, service, offered, answers=1, no_list=NO_MODEL_LIST):
    """What the dialogue shows when the model is refused, up to the last prompt of `answers`
    (each answer before the last picks nothing and is explained)."""
    out = refusal_lines(role, name, service)
    if not offered:
        return out + no_list + "\n" + MODEL_NAME_PROMPT * answers
    out += MODEL_LIST_TITLE + "\n"
    out += "".join("%d: %s\n" % (n, model) for n, model in enumerate(offered, 1))
    prompt = MODEL_NUMBER_PROMPT % numbers(len(offered))
    return out + (prompt + wrong_number_line(len(offered))) * (answers - 1) + prompt


def not_chosen_line(role, setting, name, service, path, example=EXAMPLE_MODEL_NAME, detail=None):
    """The stderr of a run that ends because the player chose no other model: no error, since
    the player's own answer ended it."""
    line = (refusal_lines(role, name, service)[:-1]
            + MODEL_NOT_CHOSEN % (setting, path, setting, example, setting))
    if detail:
        line += DETAIL_OPENING + detail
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
    def service(self):
        return LOCAL_SERVICE % self.fake.port

    def saved_line(self, setting, model):
        return MODEL_SAVED % (self.settings_path(), setting, model) + "\n"

    def assertSameMessages(self, first, second):
        self.assertEqual(first.messages(), second.messages())

    def test_refused_question_model_is_chosen_in_the_dialogue(self):
        self.fake.offer_models(*OPENAI_LIST)
        settings = "# my settings\nOPENAI_API_KEY=%s\n%s=gpt-4o\n" % (harness.VALID_KEY,
                                                                      GRADING_SETTING)
        self.write_settings(settings)
        self.fake.script(*challenge_replies(QUESTIONS, [CORRECT, WRONG, CORRECT, CORRECT, WRONG]))
        # A number not on the list asks again; a full-width number picks as well.
        result = self.play(challenge_input("1", ["9", "0", "１"] + ANSWERS, "n"),
                           OPENAI_API_KEY=None)
        self.assertEnded(result, 0)
        gradings = [CORRECT, WRONG, CORRECT, CORRECT, WRONG]
        screen = challenge_screen(QUESTIONS, gradings, 3)
        head = LEVEL_MENU_LINES + LEVEL_PROMPT + question_heading_line(1)
        self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER + head
                         + choice_screen(QUESTION_ROLE, "gpt-4", self.service(), OPENAI_OFFERED, 3)
                         + self.saved_line(QUESTION_SETTING, "gpt-4.1-mini")
                         + screen[len(head):] + FAREWELL_LINE)
        self.assertEqual(result.stderr, "")
        # The refused request again, with the chosen model; then the chosen one throughout.
        requests = self.fake.chat_requests()
        self.assertEqual([r.json["model"] for r in requests],
                         ["gpt-4"] + ["gpt-4.1-mini", "gpt-4o"] * 5)
        self.assertSameMessages(requests[0], requests[1])
        self.assertEqual(len(self.fake.models_requests()), 2)  # the key check, the listing
        self.assertEqual(self.read_settings(), settings + QUESTION_SETTING + "=gpt-4.1-mini\n")
        self.assertEqual(os.stat(self.settings_path()).st_mode & 0o777, 0o600)

        # The next start uses the chosen model from the first request on.
        self.fake = self.start_fake()
        self.fake.offer_models(*OPENAI_LIST)
        self.fake.script(*challenge_replies(QUESTIONS, [CORRECT] * 5))
        result = self.play(challenge_input("1", ANSWERS, "n"), OPENAI_API_KEY=None)
        self.assertEnded(result, 0)
        self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER
                         + challenge_screen(QUESTIONS, [CORRECT] * 5, 5) + FAREWELL_LINE)
        self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                         ["gpt-4.1-mini", "gpt-4o"] * 5)

    def test_refused_grading_model_is_chosen_in_the_dialogue(self):
        self.fake.offer_models(*OPENAI_LIST)
        self.write_settings(QUESTION_SETTING + "=gpt-4o\n")
        gradings = [CORRECT, CORRECT, WRONG, CORRECT, CORRECT]
        self.fake.script(*challenge_replies(QUESTIONS, gradings))
        result = self.play(challenge_input("1", [ANSWERS[0], "2"] + ANSWERS[1:], "n"))
        self.assertEnded(result, 0)
        screen = challenge_screen(QUESTIONS, gradings, 4)
        up_to_grading = (LEVEL_MENU_LINES + LEVEL_PROMPT + question_heading_line(1)
                         + QUESTIONS[0] + "\n" + ANSWER_PROMPT)
        self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER + up_to_grading
                         + choice_screen(GRADING_ROLE, "gpt-3.5-turbo", self.service(),
                                         OPENAI_OFFERED)
                         + self.saved_line(GRADING_SETTING, "gpt-4o-mini")
                         + screen[len(up_to_grading):] + FAREWELL_LINE)
        self.assertEqual(result.stdout.count(GRADING_HEADING_LINES), 5)
        requests = self.fake.chat_requests()
        self.assertEqual([r.json["model"] for r in requests],
                         ["gpt-4o", "gpt-3.5-turbo"] + ["gpt-4o-mini", "gpt-4o"] * 4
                         + ["gpt-4o-mini"])
        self.assertSameMessages(requests[1], requests[2])
        self.assertEqual(requests[2].messages()[1]["content"], grading_prompt(QUESTIONS[0], "a"))
        self.assertEqual(len(self.requests_for("gpt-4o")), 5)  # five questions only
        self.assertEqual(self.read_settings(),
                         QUESTION_SETTING + "=gpt-4o\n" + GRADING_SETTING + "=gpt-4o-mini\n")

    def test_chosen_model_refused_too(self):
        # The service lists a model that it then refuses: the choice is said to be unusable in
        # one line, never saved, and not offered again. The next choice serves the grading
        # too, without asking.
        self.fake.offer_models(model_entry("gpt-4.1-mini", created=2),
                               model_entry("gpt-4o-mini", created=1))
        listing = reply_json(models_json([model_entry("gpt-ghost", created=3),
                                          model_entry("gpt-4.1-mini", created=2),
                                          model_entry("gpt-4o-mini", created=1)]))
        self.fake.script_models(reply_json(MODELS_JSON), listing, listing)
        self.fake.script(QUESTIONS[0], CORRECT, QUESTIONS[1])
        result = self.play("1\n3\n1\na\n")
        self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
        refusal = MODEL_REFUSED % (QUESTION_ROLE, "gpt-4", self.service()) + "\n"
        listed_again = choice_screen(QUESTION_ROLE, "gpt-4", self.service(),
                                     ["gpt-4.1-mini", "gpt-4o-mini"])[len(refusal):]
        self.assertEqual(result.stdout, UP_TO_QUESTION_1
                         + choice_screen(QUESTION_ROLE, "gpt-4", self.service(),
                                         ["gpt-4.1-mini", "gpt-4o-mini", "gpt-ghost"])
                         + CHOSEN_MODEL_REFUSED % ("gpt-ghost", self.service(), CHOOSE_ANOTHER)
                         + DETAIL_OPENING + not_offered_detail("gpt-ghost") + "\n" + listed_again
                         + self.saved_line(QUESTION_SETTING, "gpt-4.1-mini")
                         + QUESTIONS[0] + "\n" + ANSWER_PROMPT
                         + refusal_lines(GRADING_ROLE, "gpt-3.5-turbo", self.service())
                         + SAME_CHOICE % "gpt-4.1-mini" + "\n"
                         + self.saved_line(GRADING_SETTING, "gpt-4.1-mini")
                         + GRADING_HEADING_LINES + CORRECT + "\n" + question_heading_line(2)
                         + QUESTIONS[1] + "\n" + ANSWER_PROMPT)
        requests = self.fake.chat_requests()
        self.assertEqual([r.json["model"] for r in requests],
                         ["gpt-4", "gpt-ghost", "gpt-4.1-mini", "gpt-3.5-turbo", "gpt-4.1-mini",
                          "gpt-4.1-mini"])
        self.assertSameMessages(requests[0], requests[2])
        self.assertSameMessages(requests[3], requests[4])
        self.assertEqual(len(self.fake.models_requests()), 3)  # the key check, two listings
        self.assertEqual(self.read_settings(), QUESTION_SETTING + "=gpt-4.1-mini\n"
                         + GRADING_SETTING + "=gpt-4.1-mini\n")

    def test_no_model_chosen(self):
        # The end of input ends the program with the line to copy, the file as it was and the
        # refused request not sent again.
        settings = "# mine\n%s=gpt-4o\n" % GRADING_SETTING
        cases = [
            ("end of input", "1\n", 1),
            ("end of input after a wrong answer", "1\n7", 2),
            ("end of input after two wrong answers", "1\n0\n99\n", 3),
        ]
        for name, stdin, prompts in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                self.fake.offer_models(*OPENAI_LIST)
                self.write_settings(settings)
                result = self.play(stdin)
                self.assertEnded(result, 1)
                self.assertEqual(result.stdout, UP_TO_QUESTION_1 + choice_screen(
                    QUESTION_ROLE, "gpt-4", self.service(), OPENAI_OFFERED, prompts))
                self.assertEqual(result.stderr, not_chosen_line(
                    QUESTION_ROLE, QUESTION_SETTING, "gpt-4", self.service(),
                    self.settings_path(), "gpt-4.1-mini", not_offered_detail("gpt-4")))
                self.assertEqual(self.read_settings(), settings)
                self.assertEqual(len(self.fake.chat_requests()), 1)
                key_check, listing = self.fake.models_requests()
                self.assertEqual(listing.bearer, harness.VALID_KEY)

    def test_grading_model_not_chosen(self):
        self.fake.offer_models(*OPENAI_LIST)
        self.fake.script(QUESTIONS[0])
        result = self.play("1\na\n", **{QUESTION_SETTING: "gpt-4o"})
        self.assertEnded(result, 1)
        self.assertEqual(result.stderr, not_chosen_line(
            GRADING_ROLE, GRADING_SETTING, "gpt-3.5-turbo", self.service(), self.settings_path(),
            "gpt-4.1-mini", not_offered_detail("gpt-3.5-turbo")))
        self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                         ["gpt-4o", "gpt-3.5-turbo"])

    def test_model_from_the_environment(self):
        # The choice is saved and used in this run; the environment wins at the next start.
        for name, env in [("set", {QUESTION_SETTING: "gpt-4"}), ("set but empty", {QUESTION_SETTING: ""})]:
            with self.subTest(name):
                self.fake = self.start_fake()
                self.fake.offer_models(*OPENAI_LIST)
                self.write_settings(QUESTION_SETTING + "=gpt-4\n")
                self.fake.script(QUESTIONS[0])
                result = self.play("1\n3\n", **env)
                self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
                self.assertEqual(result.stdout, UP_TO_QUESTION_1
                                 + choice_screen(QUESTION_ROLE, "gpt-4", self.service(),
                                                 OPENAI_OFFERED)
                                 + self.saved_line(QUESTION_SETTING, "gpt-4o")
                                 + MODEL_IN_ENVIRONMENT % ("gpt-4o", QUESTION_SETTING) + "\n"
                                 + QUESTIONS[0] + "\n" + ANSWER_PROMPT)
                self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                                 ["gpt-4", "gpt-4o"])
                self.assertEqual(self.read_settings(), QUESTION_SETTING + "=gpt-4o\n")

    def test_a_model_from_the_file_gets_no_environment_line(self):
        self.fake.offer_models(*OPENAI_LIST)
        self.write_settings(QUESTION_SETTING + "=gpt-4\n")
        self.fake.script(QUESTIONS[0])
        result = self.play("1\n3\n")
        self.assertNotIn("環境変数", result.stdout)
        self.assertTrue(result.stdout.endswith(self.saved_line(QUESTION_SETTING, "gpt-4o")
                                               + QUESTIONS[0] + "\n" + ANSWER_PROMPT), result)

    def test_typed_model_names_are_saved_exactly(self):
        # Without a list the player types a name; it is sent, saved and read back as typed.
        names = ["llama3.1:8b", "ft:gpt-4o-mini:org:name:id", "org/model@2024.1", "a model #1",
                 "it's \"quoted\"", "ß-modell"]
        listings = [("listing fails", LIST_FAILS, NO_MODEL_LIST),
                    ("listing unreadable", [reply_raw("<html>", content_type="text/html")],
                     NO_MODEL_LIST),
                    ("nothing left to offer",
                     [reply_json(models_json([model_entry("gpt-4"), model_entry("whisper-1")]))],
                     NOTHING_LEFT)]
        for model, (name, listing, no_list) in zip(names, listings * 2):
            with self.subTest(model=model, listing=name):
                self.fake = self.start_fake()
                self.fake.offer_models(model_entry(model))
                self.fake.script_models(reply_json(MODELS_JSON), *listing)
                self.write_settings("# mine\n")
                self.fake.script(QUESTIONS[0])
                # Control characters cannot be saved as they are, digits name no model, and no
                # model is named by more than 100 bytes: each is explained and asked again.
                result = self.play("1\n  \x1b[2J\n1\n" + "m" * 101 + "\n" + model + "  \n")
                self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
                self.assertEqual(result.stdout, UP_TO_QUESTION_1
                                 + choice_screen(QUESTION_ROLE, "gpt-4", self.service(), [],
                                                 no_list=no_list)
                                 + NAME_NOT_SHOWN + "\n" + MODEL_NAME_PROMPT + DIGITS_ARE_NO_NAME
                                 + "\n" + MODEL_NAME_PROMPT + NAME_TOO_LONG + "\n"
                                 + MODEL_NAME_PROMPT
                                 + self.saved_line(QUESTION_SETTING, model)
                                 + QUESTIONS[0] + "\n" + ANSWER_PROMPT)
                self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                                 ["gpt-4", model])
                self.fake.script(QUESTIONS[1])
                result = self.play("1\n")
                self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
                self.assertEqual(self.fake.chat_requests()[-1].json["model"], model)
                self.assertNotIn("=1\n", self.read_settings())

    def test_refused_names_are_not_taken_again(self):
        # A name the service has refused in this run asks again, as a name it cannot save does:
        # no request goes out for it and the settings file never names it.
        cases = [("the refused name", "gpt-4\n"),
                 ("a name refused after it was chosen", "gpt-ghost\ngpt-4\ngpt-ghost\n")]
        for name, typed in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                refused = int("gpt-ghost" in typed)
                self.fake.offer_models(model_entry("llama3.1:8b"))
                self.fake.script_models(reply_json(MODELS_JSON), *LIST_FAILS * (1 + refused))
                self.write_settings("# mine\n")
                self.fake.script(QUESTIONS[0])
                result = self.play("1\n" + typed + "llama3.1:8b\n",
                                   **{QUESTION_SETTING: "gpt-4"})
                self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
                self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                                 ["gpt-4"] + ["gpt-ghost"] * refused + ["llama3.1:8b"])
                self.assertEqual(self.read_settings(), "# mine\n%s=llama3.1:8b\n" % QUESTION_SETTING)
                self.assertEqual(result.stdout.count(MODEL_NAME_PROMPT), 2 + 2 * refused)
                # A typed name refused: said in one line with the service's words, and the
                # name is to be checked.
                self.assertEqual(CHOSEN_MODEL_REFUSED % ("gpt-ghost", self.service(),
                                                         CHECK_THE_NAME) + DETAIL_OPENING
                                 + not_offered_detail("gpt-ghost") + "\n" in result.stdout,
                                 bool(refused))

    def test_read_only_settings_file_is_left_alone(self):
        settings = "# mine\n%s=gpt-4o\n" % GRADING_SETTING
        self.write_settings(settings, mode=0o400)
        self.fake.offer_models(*OPENAI_LIST)
        # The choice is saved once it has answered, so the save fails after the question came.
        self.fake.script(QUESTIONS[0])
        result = self.play("1\n1\n")
        self.assertEnded(result, 1)
        self.assertEqual(
            result.stderr,
            ERROR_PREFIX + COULD_NOT_WRITE % self.settings_path() + "\n" + OWNER_CANNOT_WRITE
            + "\n" + ALLOW_WRITING + "\n")
        self.assertNotIn(MODEL_SAVED.split("%s")[0], result.stdout)
        self.assertEqual(self.read_settings(), settings)
        self.assertEqual(os.stat(self.settings_path()).st_mode & 0o777, 0o400)
        self.assertEqual(len(self.fake.chat_requests()), 2)

    def test_settings_others_can_change_by_the_save_are_left_alone(self):
        # Private at the start, changeable by others by the time the choice is saved: not
        # written, and the message says what the program does, not what it did at the start.
        folder = os.path.dirname(self.settings_path())
        cases = [("file", self.settings_path(), 0o666, MEND_FILE),
                 ("folder", folder, 0o777, MEND_SETTINGS_FOLDER)]
        for name, path, mode, fix in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                self.fake.offer_models(*OPENAI_LIST)
                settings = "# mine\n%s=gpt-4o\n" % GRADING_SETTING
                self.write_settings(settings)
                self.fake.script(QUESTIONS[0])
                s = self.spawn(env=self.env(OPENAI_API_KEY=harness.VALID_KEY))
                s.expect(LEVEL_PROMPT)
                s.sendline("1")
                s.expect(MODEL_NUMBER_PROMPT % numbers(len(OPENAI_OFFERED)))
                os.chmod(path, mode)
                self.addCleanup(os.chmod, path, mode & 0o700)
                s.sendline("1")
                self.assertEqual(s.expect_exit(), 1)
                message = s.text[s.text.index(ERROR_PREFIX):]
                self.assertIn(fix + path, message)
                self.assertIn(NOT_USED, message)
                self.assertNotIn("読み込みません", message)
                self.assertNotIn(MODEL_SAVED.split("%s")[0], s.text)
                self.assertEqual(self.read_settings(), settings)
                self.assertEqual(len(self.fake.chat_requests()), 2)
                os.chmod(path, mode & 0o700)

    def test_no_name_typed(self):
        self.fake.script_models(reply_json(MODELS_JSON), *LIST_FAILS)
        self.fake.script(reply_raw("", status=404))
        result = self.play("1\n\n")
        self.assertEnded(result, 1)
        self.assertEqual(result.stdout, UP_TO_QUESTION_1
                         + choice_screen(QUESTION_ROLE, "gpt-4", self.service(), []))
        self.assertEqual(result.stderr, not_chosen_line(
            QUESTION_ROLE, QUESTION_SETTING, "gpt-4", self.service(), self.settings_path()))

    def test_refusals_and_listings(self):
        local_list = [model_entry(m) for m in ("llama3.1:8b", "qwen2.5:7b", "nomic-embed-text",
                                               "mistral")]
        odd_name = "my-" + harness.VALID_KEY + "\x1b[2J"
        cases = [
            # A local server's names are offered as given; the refused one is not.
            ("local server", {QUESTION_SETTING: "mistral"}, [reply_json({"data": local_list})],
             reply_error(404, "model 'mistral' not found", type="api_error"),
             "mistral", ["llama3.1:8b", "qwen2.5:7b"], "model 'mistral' not found"),
            # model_not_found refuses whatever the status, and is not retried even when the
            # service says it may be; the name from the environment is shown safely.
            ("model_not_found with 400", {QUESTION_SETTING: odd_name},
             [reply_json({"data": []})],
             reply_error(400, "No such model.", code="model_not_found",
                         headers={"x-should-retry": "true", "retry-after-ms": "0"}),
             "my-***\ufffd[2J", [], "No such model."),
        ]
        for name, env, listing, refusal, shown, offered, detail in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                self.fake.script_models(reply_json(MODELS_JSON), *listing)
                self.fake.script(refusal)
                result = self.play("1\n", **env)
                self.assertEnded(result, 1)
                # Both lists are read: with nothing to offer, the list had none left.
                self.assertEqual(result.stdout, UP_TO_QUESTION_1 + choice_screen(
                    QUESTION_ROLE, shown, self.service(), offered, no_list=NOTHING_LEFT))
                self.assertEqual(result.stderr, not_chosen_line(
                    QUESTION_ROLE, QUESTION_SETTING, shown, self.service(), self.settings_path(),
                    offered[0] if offered else EXAMPLE_MODEL_NAME, detail))
                self.assertNotIn(harness.VALID_KEY, result.stdout + result.stderr)
                self.assertEqual(len(self.fake.chat_requests()), 1)
                self.assertEqual(len(self.fake.models_requests()), 2)

    def test_player_follows_the_message(self):
        # A player who chooses none can still copy the line the message gives into the file.
        self.fake.offer_models(model_entry("gpt-4.1-mini", created=2),
                               model_entry("gpt-4o-mini", created=1))
        self.write_settings("# my settings\n")
        self.fake.script(QUESTIONS[0])  # asked for twice: the first request is refused
        for setting, stdin in ((QUESTION_SETTING, "1\n"), (GRADING_SETTING, "1\na\n")):
            result = self.play(stdin)
            self.assertEnded(result, 1)
            self.assertIn(SETTINGS_FILE_NAMED % self.settings_path(), result.stderr)
            line = re.search(r"\n(KLEVARIN_\w+=[^\n]*)\n", result.stderr).group(1)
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


class TodayListTest(QuizTestCase):
    """Against a list shaped like OpenAI's today, where most ids cannot play on the chat path."""

    def remove_settings(self):
        if os.path.exists(self.settings_path()):
            os.remove(self.settings_path())

    def offered_on_screen(self, stdout):
        return re.findall(r"^\d+: (\S+)$", stdout, re.M)

    def test_pressing_1_or_enter_plays_a_whole_challenge(self):
        # 1 (or Enter) at the level and at the question model's list: the choice serves the
        # grading too, without a second list.
        for answer in ("1", ""):
            with self.subTest(answer=answer):
                self.fake = self.start_fake()
                self.fake.offer_today_models()
                self.remove_settings()
                self.fake.script(*challenge_replies(QUESTIONS, [CORRECT] * 5))
                result = self.play(challenge_input(answer, [answer] + ANSWERS, "n"))
                self.assertEnded(result, 0)
                self.assertEqual(result.stderr, "")
                self.assertTrue(result.stdout.endswith(FAREWELL_LINE))
                offered = self.offered_on_screen(result.stdout)
                self.assertEqual(len(offered), 8)
                plays = {id for id, _, _, kind in TODAY_MODELS if kind == CHAT}
                self.assertLessEqual(set(offered), plays)
                first = offered[0]
                # Low-cost and without a reasoning phase before each answer.
                self.assertIn(first, ("gpt-4.1-mini", "gpt-4.1-nano", "gpt-4o-mini"))
                self.assertIn(SAME_CHOICE % first + "\n", result.stdout)
                self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                                 ["gpt-4", first, "gpt-3.5-turbo"] + [first] * 9)
                self.assertEqual(self.read_settings(), "%s=%s\n%s=%s\n" % (
                    QUESTION_SETTING, first, GRADING_SETTING, first))

    def test_every_offered_model_plays(self):
        # Whichever number the player picks, the chat path takes it at once.
        self.fake.offer_today_models()
        for number in range(1, 9):
            with self.subTest(number=number):
                self.fake.script(QUESTIONS[0])
                result = self.play("1\n%d\n" % number)
                self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
                chosen = self.offered_on_screen(result.stdout)[number - 1]
                self.assertEqual(self.fake.chat_requests()[-1].json["model"], chosen)
                self.assertTrue(result.stdout.endswith(QUESTIONS[0] + "\n" + ANSWER_PROMPT))
                os.remove(self.settings_path())

    def test_list_request_is_retried(self):
        # One failed list request is tried again before the program asks for a name.
        self.fake.offer_today_models()
        self.fake.script_models(reply_json(MODELS_JSON), reply_error(503, "busy", headers=NO_WAIT))
        self.fake.script(QUESTIONS[0])
        result = self.play("1\n1\n")
        self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
        self.assertNotIn(NO_MODEL_LIST, result.stdout)
        self.assertEqual(len(self.fake.models_requests()), 3)  # the key check, twice the list
        self.assertEqual(len(self.offered_on_screen(result.stdout)), 8)

    def test_names_typed_at_the_number_prompt(self):
        # Any listed id picks it, offered or not, with or without "models/" before it; a name
        # not in the list is tried as typed, and said to be unusable when refused.
        cases = [("listed, not offered", "gpt-4o\n", [], "gpt-4o"),
                 ("with models/", "models/gpt-4o\n", [], "gpt-4o"),
                 ("not listed", "gpt-ghost\ngpt-4o\n", ["gpt-ghost"], "gpt-4o")]
        for name, typed, refused, picked in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                self.fake.offer_today_models()
                self.remove_settings()
                self.fake.script(QUESTIONS[0])
                result = self.play("1\n" + typed)
                self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
                self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                                 ["gpt-4"] + refused + [picked])
                self.assertEqual(result.stdout.count(CHOSEN_MODEL_REFUSED % (
                    "gpt-ghost", LOCAL_SERVICE % self.fake.port, CHOOSE_ANOTHER)), len(refused))
                self.assertEqual(self.read_settings(), QUESTION_SETTING + "=" + picked + "\n")


class TypeaheadTest(QuizTestCase):
    """On a terminal, keys pressed while the service was awaited answer no later question."""

    def test_enter_during_a_wait_is_no_answer(self):
        entries = (model_entry("gpt-4.1-mini"), model_entry("gpt-3.5-turbo"))
        listed, asked, graded = threading.Event(), threading.Event(), threading.Event()
        for event in (listed, asked, graded):
            self.addCleanup(event.set)
        self.fake.offer_models(*entries)
        self.fake.script(held(QUESTIONS[0], asked), held(CORRECT, graded), QUESTIONS[1])
        s = self.spawn(env=self.env(OPENAI_API_KEY=harness.VALID_KEY))

        def enter_while_awaited(requests, answer):
            """Enter, once the fake has seen so many requests; then the fake answers."""
            self.assertTrue(self.fake.wait_for_requests(requests))
            s.sendline("")
            s.wait_for_input_taken()
            answer.set()

        s.expect(LEVEL_PROMPT)
        self.fake.script_models(held(reply_json(models_json(entries)), listed))
        s.sendline("1")
        # The question model is refused: Enter pressed during the list request ends nothing.
        s.expect(MODEL_REFUSED % (QUESTION_ROLE, "gpt-4", LOCAL_SERVICE % self.fake.port))
        enter_while_awaited(3, listed)  # the key check, the question, the list
        s.expect(MODEL_NUMBER_PROMPT % (NUMBER_RANGE % 2))
        s.sendline("1")
        enter_while_awaited(4, asked)  # question 1
        s.expect(ANSWER_PROMPT)
        s.sendline("a")
        enter_while_awaited(5, graded)  # its grading
        s.expect(ANSWER_PROMPT)
        s.send_eof()
        self.assertEqual(s.expect_exit(), 1)
        grading = self.fake.chat_requests()[2]
        self.assertEqual(grading.messages()[1]["content"], grading_prompt(QUESTIONS[0], "a"))
        self.assertEqual(len(self.fake.chat_requests()), 4)
        self.assertEqual(self.read_settings(), QUESTION_SETTING + "=gpt-4.1-mini\n")


if __name__ == "__main__":
    unittest.main()
