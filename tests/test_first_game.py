"""A learner's first game on each service that the README names, against a fake shaped like
that service's list and error bodies: the defaults are refused in the service's own way, the
learner presses Enter (or types a name) at the model list once, and plays a whole challenge on a
chat model, which is saved for both roles; nothing refused or unable to chat is ever saved.

Services elsewhere are served under their real host names in a network of the test's own (see
test_other_services); servers on this machine at the fake's own address."""

import re
import unittest

from fake_openai import SERVICE_SHAPES
from program_texts import (DETAIL_OPENING, EXAMPLE_MODEL_NAME, FINAL_RESULT, KEY_NOT_CHECKED,
                           KEY_PROMPT, KEY_PROMPT_FOR, KEY_REFUSED, KEY_SAVED, MODEL_LIST_TITLE,
                           MODEL_NAME_PROMPT, NOTHING_LEFT, REFUSED_FREE, REFUSED_HERE,
                           SAME_CHOICE)
from quiz_helpers import CORRECT, FAREWELL_LINE, QUESTIONS, WRONG, challenge_input
from test_other_services import (GEMINI_KEY, GROQ_KEY, DEEPSEEK_KEY, MISTRAL_KEY, OPENROUTER_KEY,
                                 OwnNetworkTestCase, in_own_network, path_of)

LOCAL_KEY = "sk-local-test"
URLS = {"Gemini": "https://generativelanguage.googleapis.com/v1beta/openai",
        "Groq": "https://api.groq.com/openai/v1", "OpenRouter": "https://openrouter.ai/api/v1",
        "DeepSeek": "https://api.deepseek.com/v1", "Mistral": "https://api.mistral.ai/v1"}
KEYS = {"Gemini": GEMINI_KEY, "Groq": GROQ_KEY, "OpenRouter": OPENROUTER_KEY,
        "DeepSeek": DEEPSEEK_KEY, "Mistral": MISTRAL_KEY}
GRADINGS = [CORRECT, WRONG, CORRECT, CORRECT, WRONG]
THINKING = "<think>\nThe user wants a German question. Let me think.\n</think>\n\n"


def key_prompt(name):
    """The key prompt names the services elsewhere; servers on this machine get OpenAI's."""
    return KEY_PROMPT_FOR % name if name in URLS else KEY_PROMPT


def saved_models(settings):
    return dict(re.findall(r"^(KLEVARIN_\w+_MODEL)=(.*)$", settings, re.MULTILINE))


# case, service, the learner's model lines, the answers at the model list (one a list shown), the
# model that plays, whether its replies open with reasoning, a line the refusal shows
FIRST_GAMES = [
    # Not a preview, an experiment or gemini-2.5-flash, which thinks first.
    ("Gemini", "Gemini", "", [""], "models/gemini-2.5-flash-lite", False, None),
    ("Gemini, a name typed without models/", "Gemini", "", ["gemini-2.5-flash"],
     "models/gemini-2.5-flash", False, None),
    # Not groq/compound-mini, listed first, which runs tools.
    ("Groq", "Groq", "", [""], "llama-3.1-8b-instant", False, None),
    ("Groq, saved models decommissioned", "Groq",
     "KLEVARIN_QUESTION_MODEL=gemma2-9b-it\nKLEVARIN_GRADING_MODEL=gemma2-9b-it\n", ["1"],
     "llama-3.1-8b-instant", False, None),
    ("Groq, a thinking model typed", "Groq", "", ["qwen/qwen3-32b"], "qwen/qwen3-32b", True,
     None),
    ("OpenRouter", "OpenRouter", "", [""], "openai/gpt-4o-mini", False, None),
    ("OpenRouter, a saved free model", "OpenRouter",
     "KLEVARIN_QUESTION_MODEL=deepseek/deepseek-r1:free\n", [""], "openai/gpt-4o-mini", False,
     REFUSED_FREE),
    ("DeepSeek", "DeepSeek", "", [""], "deepseek-chat", False, None),
    ("Mistral", "Mistral", "", [""], "ministral-8b-latest", False, None),
    ("Ollama", "Ollama", "", [""], "qwen3:8b", True, REFUSED_HERE),
    ("Ollama, an embedding model typed first", "Ollama", "", ["all-minilm:latest", ""],
     "qwen3:8b", True, DETAIL_OPENING[1:] + '"all-minilm:latest" does not support chat'),
    ("llama.cpp", "llama.cpp", "", [""], "ggml-org/Qwen3-8B-GGUF", True, REFUSED_HERE),
]


class FirstGameTest(OwnNetworkTestCase):
    secrets = OwnNetworkTestCase.secrets + (MISTRAL_KEY,)

    def serve(self, name, entries=None):
        """The fake shaped as the service, its base URL and the key it takes."""
        shape = SERVICE_SHAPES[name]
        if name in URLS:
            fake = self.start_service(path_of(URLS[name]), valid_keys=(KEYS[name],))
            url, key = URLS[name], KEYS[name]
        else:
            fake = self.start_fake(api_path=shape.api_path)
            self.addCleanup(self._check_fake, fake)
            url, key = fake.base_url, LOCAL_KEY
        self.addCleanup(fake.stop)
        fake.offer_service(shape, entries)
        return fake, url, key

    @in_own_network
    def test_enter_at_every_prompt_plays_a_whole_first_game(self):
        for case, name, settings, choices, plays, thinks, shown in FIRST_GAMES:
            with self.subTest(case):
                self.new_home(re.sub(r"\W", "-", case))
                fake, url, key = self.serve(name)
                fake.script(*[(THINKING if thinks else "") + text
                              for pair in zip(QUESTIONS, GRADINGS) for text in pair])
                self.write_settings("OPENAI_BASE_URL=%s\n%s" % (url, settings))
                stdin = key + "\n" + challenge_input("", choices + [""] * 5, "")
                result = self.run_key(stdin, self.env(OPENAI_BASE_URL=None), 60)
                self.assertEqual((result.returncode, result.stderr), (0, ""), result)
                self.assertTrue(result.stdout.startswith(key_prompt(name) + KEY_SAVED + "\n"),
                                result)
                self.assertTrue(result.stdout.endswith(FAREWELL_LINE), result)
                # The score that the gradings give, the reasoning never shown.
                self.assertIn(FINAL_RESULT % (3, 5), result.stdout)
                self.assertNotIn("think>", result.stdout)
                # One list for each answer given there; the grading takes the same model.
                self.assertEqual(result.stdout.count(MODEL_LIST_TITLE), len(choices), result)
                self.assertIn(SAME_CHOICE % plays, result.stdout)
                if shown:
                    self.assertIn(shown, result.stdout)
                # Ten answered requests on the model that plays; the rest were refused.
                models = [r.json["model"] for r in fake.chat_requests()]
                self.assertEqual((models.count(plays), models[-8:]), (10, [plays] * 8), models)
                self.assertEqual(saved_models(self.read_settings()),
                                 {"KLEVARIN_QUESTION_MODEL": plays,
                                  "KLEVARIN_GRADING_MODEL": plays})
            fake.stop()  # frees port 443 for the next service

    @in_own_network
    def test_only_embedding_models_on_ollama(self):
        # Nothing to offer: the list had none left, Enter at the name prompt ends the program,
        # and no model that cannot chat is advised or saved.
        shape = SERVICE_SHAPES["Ollama"]
        fake, url, key = self.serve("Ollama", [e for e in shape.models if e["id"] in shape.not_chat])
        self.write_settings("OPENAI_BASE_URL=%s\n" % url)
        result = self.run_key(key + "\n\n\n", self.env(OPENAI_BASE_URL=None), 30)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(NOTHING_LEFT + "\n" + MODEL_NAME_PROMPT, result.stdout)
        self.assertIn("\nKLEVARIN_QUESTION_MODEL=" + EXAMPLE_MODEL_NAME + "\n", result.stderr)
        for id in shape.not_chat:
            self.assertNotIn(id, result.stdout + result.stderr)
        self.assertEqual(saved_models(self.read_settings()), {})


# service, the wrong key's refusal as shown, the path that the key check asks
KEY_CHECKS = [
    # OpenRouter lists its models for any key: the check asks for the key's own facts.
    ("OpenRouter", KEY_REFUSED + "\n", "/api/v1/key"),
    # Google refuses a wrong key with 400: its words tell it from a bad request.
    ("Gemini", KEY_REFUSED + DETAIL_OPENING + "API key not valid. Please pass a valid API key.\n",
     "/v1beta/openai/models"),
]


class KeyCheckTest(OwnNetworkTestCase):
    @in_own_network
    def test_a_wrong_key_is_refused_and_the_right_one_saved(self):
        for name, refusal, path in KEY_CHECKS:
            with self.subTest(name):
                self.new_home(name)
                fake = self.start_service(path_of(URLS[name]), valid_keys=(KEYS[name],))
                self.addCleanup(fake.stop)
                fake.offer_service(SERVICE_SHAPES[name])
                self.write_settings("OPENAI_BASE_URL=%s\n" % URLS[name])
                wrong = KEYS[name][:-4] + "wxyz"
                result = self.run_key(wrong + "\n" + KEYS[name] + "\n",
                                      self.env(OPENAI_BASE_URL=None))
                prompt = key_prompt(name)
                self.assertEqual(self.key_part(result),
                                 prompt + refusal + prompt + KEY_SAVED + "\n", result)
                self.assertNotIn(KEY_NOT_CHECKED.split("。")[1], result.stderr)
                self.assertEqual([(r.path, r.bearer) for r in fake.requests],
                                 [(path, wrong), (path, KEYS[name])])
            fake.stop()


if __name__ == "__main__":
    unittest.main()
