"""Other OpenAI-compatible services under their own host names, with keys of their own forms.

The program must reach these services by name, so each test runs in a child process with a
network and mounts of its own (`unshare`): only the loopback interface, and a private
/etc/hosts that maps the services' names (api.openai.com among them) to 127.0.0.1, where a
fake serves each name on port 443 with a certificate from the throw-away CA.  Nothing can
leave the machine, and a request meant for OpenAI's own host is seen by the fake.
"""

import functools
import os
import shutil
import socket
import subprocess
import sys
import unittest

import fake_openai
import harness
from fake_openai import VALID_KEY, model_entry, reply_error
from key_helpers import BANNER
from program_texts import (CHECK_THE_DEPLOYMENT, CHOSEN_MODEL_REFUSED, DEPLOYMENT_NAME_PROMPT,
                           DETAIL_OPENING, DIGITS_ARE_NO_DEPLOYMENT, ERROR_PREFIX,
                           EXAMPLE_DEPLOYMENT_NAME, FINAL_RESULT, KEY_MALFORMED, KEY_PROMPT,
                           KEY_PROMPT_FOR, KEY_SAVED, LOOK_AT_THE_SERVER, MODEL_LIST_TITLE,
                           MODEL_REFUSED_FOR, MODELS_ARE_DEPLOYMENTS, QUESTION_ROLE,
                           REFUSED_NO_DEPLOYMENT, SAME_CHOICE, SERVICE_FAILED)
from quiz_helpers import (ANSWERS, CORRECT, FAREWELL_LINE, QUESTIONS, SAVED_KEY_ACCEPTED_LINE,
                          WRONG, challenge_input, challenge_replies, challenge_screen)
from test_key_store import KeyStoreTestCase, key_lines

# Set in the child that runs a test inside namespaces of its own: the parent's namespaces, which
# the child's must differ from before it changes anything.
OWN_NETWORK_MARK = "KLEVARIN_TEST_PARENT_NAMESPACES"
CHILD_TIMEOUT = 300

GEMINI_KEY = "AIzaSyD-abcdefghijklmnopqrstuvwxyz_0123"
GROQ_KEY = "gsk_" + "a1B2" * 13
DEEPSEEK_KEY = "sk-0123456789abcdef0123456789abcdef"
OPENROUTER_KEY = "sk-or-v1-" + "0123456789abcdef" * 4
MISTRAL_KEY = "mIstRal0123456789abcdefABCDEF012"
AZURE_KEY = "9f8e7d6c5b4a39281706f5e4d3c2b1a0"
DEFAULT_URL = None  # no OPENAI_BASE_URL
# Printable characters that mean something in a settings file or a shell.
ODD_KEY = "Kx'9\"#$=\\`~!%{}"

# name, base URL, key, question model, grading model (on Azure OpenAI, deployments)
SERVICES = [
    ("Gemini", "https://generativelanguage.googleapis.com/v1beta/openai", GEMINI_KEY,
     "gemini-2.5-flash", "gemini-2.5-flash-lite"),
    ("Groq", "https://api.groq.com/openai/v1", GROQ_KEY,
     "llama-3.3-70b-versatile", "llama-3.1-8b-instant"),
    ("DeepSeek", "https://api.deepseek.com/v1", DEEPSEEK_KEY, "deepseek-chat", "deepseek-chat"),
    ("OpenRouter", "https://openrouter.ai/api/v1", OPENROUTER_KEY,
     "openai/gpt-4o-mini", "openai/gpt-4o-mini"),
    ("Mistral", "https://api.mistral.ai/v1", MISTRAL_KEY, "mistral-small-latest",
     "ministral-8b-latest"),
    ("Azure OpenAI", "https://klevarin-test.openai.azure.com/openai/v1", AZURE_KEY,
     "quiz-gpt-4o-mini", "grading-gpt-4o-mini"),
    ("self-hosted", "https://llm.klevarin-test.invalid/v1", ODD_KEY, "local-model", "local-model"),
]

# The key prompt at each base URL: the service's name where Klevarin knows it by its host;
# OpenAI's own prompt at OpenAI, on this machine (whichever server runs there) and elsewhere.
KEY_PROMPTS = [
    (DEFAULT_URL, KEY_PROMPT),
    ("https://API.OpenAI.com./v1", KEY_PROMPT),
    ("https://generativelanguage.googleapis.com/v1beta/openai", KEY_PROMPT_FOR % "Gemini"),
    ("https://api.groq.com/openai/v1", KEY_PROMPT_FOR % "Groq"),
    ("https://api.deepseek.com", KEY_PROMPT_FOR % "DeepSeek"),
    ("https://openrouter.ai/api/v1", KEY_PROMPT_FOR % "OpenRouter"),
    ("https://api.mistral.ai/v1", KEY_PROMPT_FOR % "Mistral"),
    ("https://my-resource.openai.azure.com/openai/v1", KEY_PROMPT_FOR % "Azure OpenAI"),
    ("https://MY-RESOURCE.OpenAI.Azure.com/openai/v1", KEY_PROMPT_FOR % "Azure OpenAI"),
    ("http://localhost:11434/v1", KEY_PROMPT),
    ("http://127.0.0.1:8080/v1", KEY_PROMPT),
    ("http://[::1]:8000/v1", KEY_PROMPT),
    ("https://llm.klevarin-test.invalid/v1", KEY_PROMPT),
    ("https://openai.azure.com/openai/v1", KEY_PROMPT),
    ("https://api.groq.com.example.org/openai/v1", KEY_PROMPT),
    ("https://eu.api.openai.com/v1", KEY_PROMPT),
]
OPENAI_HOST = "api.openai.com"
HOSTS = [OPENAI_HOST] + [url.split("/")[2] for _, url, *_ in SERVICES]
OTHER_SERVICE_KEYS = [GEMINI_KEY, GROQ_KEY, DEEPSEEK_KEY]

# Malformed at every host: an inner space or control character, or too short for any service.
MALFORMED_EVERYWHERE = ["AIzaSyD-abcdefghijkl mnopqrstuvwxyz_0123", "gsk_a1B2\ta1B2a1B2a1B2a1B2",
                        "AIzaSyD-abc\x01defghijklmnopqrstuvwxyz", "sk-0123\x7f456789abcdef",
                        "AIza\x1b[0mabcdefgh", "gsk_a1B", "AIzaSyD"]


def _unshare_argv():
    argv = ["unshare", "--net", "--mount", "--propagation", "private"]
    # Without root, a user namespace of its own grants the rights inside the others.
    return argv if os.geteuid() == 0 else argv + ["--map-root-user"]


@functools.lru_cache(maxsize=None)
def namespaces_refusal():
    """Why this machine gives a process no namespaces of its own, or None when it does."""
    if shutil.which("unshare") is None:
        return "unshare (util-linux) is not installed"
    done = subprocess.run(_unshare_argv() + ["true"], capture_output=True, text=True, timeout=30)
    return None if done.returncode == 0 else "no namespaces here: " + done.stderr.strip()


def namespaces():
    return " ".join(os.readlink("/proc/self/ns/" + kind) for kind in ("net", "mnt"))


def in_own_network(test):
    """Runs the test in a child in namespaces of its own; in that child, runs it here."""
    @functools.wraps(test)
    def run(self):
        if os.environ.get(OWN_NETWORK_MARK):
            return test(self)
        refusal = namespaces_refusal()
        if refusal:
            self.skipTest(refusal)
        name = "%s.%s.%s" % (type(self).__module__, type(self).__name__, test.__name__)
        env = dict(os.environ, **{OWN_NETWORK_MARK: namespaces()})
        done = subprocess.run(_unshare_argv() + [sys.executable, "-m", "unittest", "-v", name],
                              cwd=harness.TESTS_DIR, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=CHILD_TIMEOUT)
        if done.returncode != 0:
            self.fail("in its own network namespace:\n" + done.stdout + done.stderr)
        if "skipped" in done.stderr.splitlines()[-1]:
            self.skipTest(done.stderr)
    return run


class OwnNetworkTestCase(KeyStoreTestCase):
    secrets = (KeyStoreTestCase.secrets + tuple(s[2] for s in SERVICES)
               + tuple(MALFORMED_EVERYWHERE))

    def setUp(self):
        if not os.environ.get(OWN_NETWORK_MARK):
            return  # the child sets up
        super().setUp()
        self.enter_private_network()
        self.certs = fake_openai.make_test_ca(os.path.join(self.tmp, "service-certs"), HOSTS)
        self.fresh_fake()  # on 127.0.0.1 as ever, with a certificate from the new CA

    def enter_private_network(self):
        # Never change this machine's own network or /etc/hosts, nor go on where a request
        # could leave the machine.
        parent = os.environ[OWN_NETWORK_MARK].split()
        if any(mine == theirs for mine, theirs in zip(namespaces().split(), parent)):
            self.fail("not in namespaces of its own: %s" % namespaces())
        interfaces = [name for _, name in socket.if_nameindex()]
        if interfaces != ["lo"]:
            self.fail("not in a network of its own: interfaces %s" % interfaces)
        hosts = os.path.join(self.tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost %s\n::1 localhost\n" % " ".join(HOSTS))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True, timeout=30)
        for host in HOSTS:
            addresses = {a[4][0] for a in socket.getaddrinfo(host, 443, socket.AF_INET)}
            if addresses != {"127.0.0.1"}:
                self.fail("%s resolves to %s, not 127.0.0.1" % (host, sorted(addresses)))

    def start_service(self, api_path, **kwargs):
        """A fake on 127.0.0.1:443, the port of every name in HOSTS."""
        fake = self.start_fake(port=443, api_path=api_path, **kwargs)
        self.addCleanup(self._check_fake, fake)
        return fake

    def new_home(self, name):
        self.home = os.path.join(self.tmp, "home-" + name)
        os.mkdir(self.home)

    def assertNoKeyStep(self, fake, result, typed, prompt=KEY_PROMPT):
        """Every typed key was found malformed before any request, and input ended."""
        self.assertEqual(result.stdout, (prompt + KEY_MALFORMED + "\n") * typed + prompt)
        self.assertEndedAtKeyPrompt(result, prompt)
        self.assertEqual(fake.requests, [])


def path_of(url):
    return "/" + url.split("/", 3)[3]


class OpenAIHostTest(OwnNetworkTestCase):
    @in_own_network
    def test_at_openai_a_model_that_plays_and_a_server_error_to_wait_out(self):
        fake = self.start_service("/v1")
        self.addCleanup(fake.stop)
        fake.offer_models()  # lists nothing and refuses every model
        self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY)
        env = self.env(OPENAI_BASE_URL=None)
        # With no model to offer, the line to copy names one that plays at OpenAI; the
        # player's own empty answer ended the program, so no error is announced.
        result = self.run_key("1\n\n", env)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn("\nKLEVARIN_QUESTION_MODEL=gpt-4.1-mini\n", result.stderr)
        self.assertFalse(result.stderr.startswith(ERROR_PREFIX), result.stderr)
        # OpenAI's servers are not the player's: their failure is waited out.
        fake.offer_models(model_entry("gpt-4"))
        fake.script(*[reply_error(500, "down", type="server_error",
                                  headers={"retry-after-ms": "0"})] * 3)
        result = self.run_key("1\n", env)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(SERVICE_FAILED.replace("%(s)s", "") % {"status": 500} + "\n", result.stderr)
        self.assertNotIn(LOOK_AT_THE_SERVER, result.stderr)


class KeyPromptTest(KeyStoreTestCase):
    def test_the_key_prompt_names_the_service(self):
        # Input ends at the prompt: nothing is sent anywhere.
        for url, prompt in KEY_PROMPTS:
            with self.subTest(url):
                result = self.run_key("", self.env(OPENAI_BASE_URL=url))
                self.assertEqual(result.stdout, prompt)
                self.assertEndedAtKeyPrompt(result, prompt)
        self.assertEqual(self.fake.requests, [])


class ServiceKeyTest(OwnNetworkTestCase):
    @in_own_network
    def test_each_services_key_is_checked_saved_and_played(self):
        for name, url, key, question_model, grading_model in SERVICES:
            with self.subTest(name):
                self.new_home(name)
                fake = self.start_service(path_of(url), valid_keys=(key,))
                self.addCleanup(fake.stop)
                entries = [model_entry(question_model), model_entry(grading_model)]
                if name in fake_openai.SERVICE_SHAPES:
                    fake.offer_service(fake_openai.SERVICE_SHAPES[name], entries)
                else:
                    fake.offer_models(*entries)
                gradings = [CORRECT, WRONG] * 2 + [CORRECT]
                fake.script(*challenge_replies(QUESTIONS, gradings))
                # The lines a guide gives for the settings file; the key is typed.
                guide_lines = ("OPENAI_BASE_URL=%s\nKLEVARIN_QUESTION_MODEL=%s\n"
                               "KLEVARIN_GRADING_MODEL=%s\n" % (url, question_model, grading_model))
                self.write_settings(guide_lines)
                env = self.env(OPENAI_BASE_URL=None)
                result = self.run_key(key + "\n" + challenge_input("1", ANSWERS, "n"), env, 30)
                prompt = dict(KEY_PROMPTS).get(url, KEY_PROMPT_FOR % name)
                self.assertEqual(result.stdout, prompt + KEY_SAVED + "\n" + BANNER
                                 + challenge_screen(QUESTIONS, gradings, 3) + FAREWELL_LINE)
                self.assertEqual(result.returncode, 0, result)

                check, *chats = fake.requests
                # OpenRouter lists its models for any key: its check asks for the key's facts.
                checked = "/key" if name == "OpenRouter" else "/models"
                self.assertEqual((check.method, check.path), ("GET", path_of(url) + checked))
                self.assertEqual(check.header("Authorization"), "Bearer " + key)
                self.assertEqual(len(chats), 10)
                self.assertEqual({r.bearer for r in chats}, {key})
                self.assertEqual([r.json["model"] for r in chats],
                                 [question_model, grading_model] * 5)
                # Saved beside the lines that were there (quoted as the file's grammar needs:
                # the next start reads back the exact key).
                settings = self.read_settings()
                self.assertTrue(settings.startswith(guide_lines), settings)
                self.assertEqual(len(key_lines(settings.encode())), 1, settings)

                # The next start finds the saved key and asks the same service about it.
                result = self.run_key(None, env)
                self.assertTrue(result.stdout.startswith(SAVED_KEY_ACCEPTED_LINE + BANNER), result)
                self.assertEqual(fake.requests[-1].bearer, key)
            fake.stop()  # frees port 443 for the next service

    @in_own_network
    def test_a_key_the_service_echoes_is_hidden(self):
        _, url, key, *_ = SERVICES[0]
        fake = self.start_service(path_of(url), valid_keys=(key,))
        fake.script(reply_error(400, "API key not valid: %s. Please pass a valid API key." % key))
        self.write_settings("OPENAI_BASE_URL=%s\nOPENAI_API_KEY=%s\n" % (url, key))
        result = self.run_key("1\n", self.env(OPENAI_BASE_URL=None))
        self.assertEqual(fake.chat_requests()[0].bearer, key)
        self.assertIn("API key not valid: ***. Please pass a valid API key.", result.stderr, result)

    @in_own_network
    def test_other_services_keys_are_malformed_at_openai_and_on_this_machine(self):
        typed = "".join(key + "\n" for key in OTHER_SERVICE_KEYS)
        with self.subTest("this machine"):
            self.assertNoKeyStep(self.fake, self.run_key(typed), len(OTHER_SERVICE_KEYS))
        with self.subTest("this machine by name"):
            result = self.run_key(typed, self.env(OPENAI_BASE_URL="https://localhost:%d/v1"
                                                  % self.fake.port))
            self.assertNoKeyStep(self.fake, result, len(OTHER_SERVICE_KEYS))
        openai = self.start_service("/v1")
        default = self.env(OPENAI_BASE_URL=None)
        with self.subTest("OpenAI's own host"):
            self.assertNoKeyStep(openai, self.run_key(typed, default), len(OTHER_SERVICE_KEYS))
            # A key of OpenAI's form does reach the fake under OpenAI's name.
            result = self.run_key(VALID_KEY + "\n", default)
            self.assertEqual([r.bearer for r in openai.models_requests()], [VALID_KEY], result)
        for key in OTHER_SERVICE_KEYS:
            with self.subTest("saved, then OPENAI_BASE_URL removed", key=key[:4]):
                self.write_settings("OPENAI_API_KEY=%s\n" % key)
                before = len(openai.requests)
                result = self.run_key(None, default)
                self.assertEndedAtKeyPrompt(result)
                self.assertEqual(result.stdout, KEY_PROMPT)  # no message for a malformed saved key
                self.assertEqual(len(openai.requests), before)

    @in_own_network
    def test_spaces_controls_and_short_keys_are_malformed_everywhere(self):
        typed = "".join(key + "\n" for key in MALFORMED_EVERYWHERE)
        name, url, *_ = SERVICES[0]
        service = self.start_service(path_of(url))
        for where, fake, base_url, prompt in [
                (name, service, url, KEY_PROMPT_FOR % name),
                ("OpenAI's own host", service, None, KEY_PROMPT),
                ("this machine", self.fake, self.fake.base_url, KEY_PROMPT)]:
            with self.subTest(where):
                result = self.run_key(typed, self.env(OPENAI_BASE_URL=base_url))
                self.assertNoKeyStep(fake, result, len(MALFORMED_EVERYWHERE), prompt)


AZURE_URL = "https://klevarin-test.openai.azure.com/openai/v1"
AZURE_SERVICE = "接続先のサービス（klevarin-test.openai.azure.com）"
NO_DEPLOYMENT = "The API deployment for this resource does not exist."


class AzureTest(OwnNetworkTestCase):
    """Azure OpenAI lists base models, but the chat path takes only the resource's deployments."""

    def serve_azure(self, *deployments):
        fake = self.start_service(path_of(AZURE_URL), valid_keys=(AZURE_KEY,))
        self.addCleanup(fake.stop)
        fake.offer_service(fake_openai.SERVICE_SHAPES["Azure OpenAI"],
                           [model_entry(d) for d in deployments])
        self.write_settings("OPENAI_BASE_URL=%s\n" % AZURE_URL)
        return fake

    @in_own_network
    def test_a_deployment_name_is_asked_for_tried_and_saved(self):
        fake = self.serve_azure("quiz-mini")
        gradings = [CORRECT, WRONG] * 2 + [CORRECT]
        fake.script(*challenge_replies(QUESTIONS, gradings))
        # A number, a base model's id that is no deployment, then the deployment's name.
        typed = ["1", "gpt-4o-mini", "quiz-mini"]
        result = self.run_key(AZURE_KEY + "\n" + challenge_input("1", typed + ANSWERS, "n"),
                              self.env(OPENAI_BASE_URL=None), 30)
        self.assertEqual((result.returncode, result.stderr), (0, ""), result)
        asked = MODELS_ARE_DEPLOYMENTS % "Azure OpenAI" + "\n" + DEPLOYMENT_NAME_PROMPT
        self.assertIn(MODEL_REFUSED_FOR % (QUESTION_ROLE, "gpt-4", AZURE_SERVICE,
                                           REFUSED_NO_DEPLOYMENT) + "\n" + asked
                      + DIGITS_ARE_NO_DEPLOYMENT + "\n" + DEPLOYMENT_NAME_PROMPT
                      + CHOSEN_MODEL_REFUSED % ("gpt-4o-mini", AZURE_SERVICE, CHECK_THE_DEPLOYMENT)
                      + DETAIL_OPENING + NO_DEPLOYMENT, result.stdout)
        self.assertIn(asked, result.stdout.split(NO_DEPLOYMENT, 1)[1])
        # The grading takes the same deployment; no list of base models is offered or asked for.
        self.assertIn(SAME_CHOICE % "quiz-mini", result.stdout)
        self.assertNotIn(MODEL_LIST_TITLE, result.stdout)
        self.assertIn(FINAL_RESULT % (3, 5), result.stdout)
        self.assertEqual([r.path for r in fake.requests if r.method == "GET"],
                         [path_of(AZURE_URL) + "/models"])
        self.assertEqual([r.json["model"] for r in fake.chat_requests()],
                         ["gpt-4", "gpt-4o-mini", "quiz-mini", "gpt-3.5-turbo"]
                         + ["quiz-mini"] * 9)
        settings = self.read_settings()
        self.assertIn("\nKLEVARIN_QUESTION_MODEL=quiz-mini\n", settings)
        self.assertIn("\nKLEVARIN_GRADING_MODEL=quiz-mini\n", settings)

    @in_own_network
    def test_no_deployment_name_ends_with_the_line_to_copy(self):
        fake = self.serve_azure()
        result = self.run_key(AZURE_KEY + "\n1\n\n", self.env(OPENAI_BASE_URL=None), 30)
        self.assertEqual(result.returncode, 1, result)
        self.assertTrue(result.stdout.endswith(DEPLOYMENT_NAME_PROMPT), result)
        self.assertIn("\nKLEVARIN_QUESTION_MODEL=%s\n" % EXAMPLE_DEPLOYMENT_NAME, result.stderr)
        self.assertIn(DETAIL_OPENING + NO_DEPLOYMENT, result.stderr)
        self.assertNotIn("KLEVARIN_QUESTION_MODEL", self.read_settings())
        self.assertEqual([r.json["model"] for r in fake.chat_requests()], ["gpt-4"])


if __name__ == "__main__":
    unittest.main()
