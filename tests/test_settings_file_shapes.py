"""The settings file in shapes the program must neither read nor replace, and saves that must
leave the rest of the file as it reads.

A FIFO, a device, a socket or a directory in the file's place (also behind a link) ends the
program at start; saving the key never changes how another line reads; a value holding NUL is
not used; a file that its owner may not write is left as it was, also when root runs the program.
Cases about denied permissions run as the unprivileged user "nobody" when the suite runs as root,
since root passes every permission check.
"""

import os
import shutil
import socket
import stat
import threading
import unittest

import harness
from harness import VALID_KEY
from key_helpers import JAPANESE
from program_texts import (KEY_NOT_SAVED, KEY_PROMPT, KEY_SAVED, LOCAL_SERVICE,
                           SAVED_KEY_ACCEPTED, SAVED_KEY_REFUSED)
from test_key_store import KeyStoreTestCase, closed_port

NOBODY = 65534
IS_ROOT = os.geteuid() == 0


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)


def snapshot(*directories):
    """Type, mode, device and link target of every name in the directories."""
    entries = {}
    for directory in directories:
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            info = os.lstat(path)
            entries[path] = (info.st_mode, info.st_rdev,
                             os.readlink(path) if stat.S_ISLNK(info.st_mode) else None)
    return entries


class SettingsFileCase(KeyStoreTestCase):
    def run_as_nobody(self, stdin_text=None, env=None, timeout=10, then=None):
        """Runs the program as "nobody" when the tests run as root, else as the caller.
        then: called once the test's files belong to the user who runs the program."""
        if not IS_ROOT:
            if then:
                then()
            return self.run_key(stdin_text, env, timeout)
        # The build may lie where only root can reach (a checkout under /root), so nobody runs
        # a copy inside the test's own directory, which it is given.
        binary = os.path.join(self.tmp, "klevarin")
        if not os.path.exists(binary):
            shutil.copy2(self.binary, binary)
        for root, dirs, files in os.walk(self.tmp):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, NOBODY, NOBODY)
        if then:
            then()
        argv = [shutil.which("setpriv"), "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                "--clear-groups", "--", binary]
        result = harness.run_piped(argv, stdin_text, self.env() if env is None else env, timeout)
        for key in self.secrets:
            self.assertNotIn(key, result.stdout + result.stderr, "the key was shown\n%s" % result)
        return result

    def assertSettingsMessage(self, result, path, *parts):
        """Exit status 1 and one message of whole Japanese sentences that names the path."""
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(result.stderr.count("エラー: "), 1, result)
        self.assertTrue(result.stderr.startswith("エラー: "), result)
        self.assertTrue(result.stderr.endswith("。\n"), result)
        self.assertIn("「%s」" % path, result.stderr, result)
        self.assertRegex(result.stderr, JAPANESE, result)
        self.assertNotIn("（ディレクトリです）", result.stderr, result)
        for part in parts:
            self.assertIn(part, result.stderr, result)

    def write_bytes(self, data, mode=0o600):
        # A file of an earlier case may be read-only, which stops anyone but root from opening it.
        path = self.settings_path()
        if os.path.lexists(path):
            os.unlink(path)
        self.write_settings("", mode=0o600)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path


class NotARegularFileTest(SettingsFileCase):
    def test_refused_at_start_and_left_in_place(self):
        # Each would hang, read without end or be replaced by a regular file if it were used.
        # No key is typed: a fault would then at worst stop at the prompt.
        shapes = [
            ("fifo", lambda path, spare: os.mkfifo(path), "名前付きパイプ（FIFO）"),
            ("link to a fifo",
             lambda path, spare: (os.mkfifo(spare), os.symlink(spare, path)), "名前付きパイプ（FIFO）"),
            ("link to /dev/zero", lambda path, spare: os.symlink("/dev/zero", path), "キャラクタデバイス"),
            ("link to /dev/null", lambda path, spare: os.symlink("/dev/null", path), "キャラクタデバイス"),
            ("socket", lambda path, spare: make_socket(path), "ソケット"),
            ("directory", lambda path, spare: os.mkdir(path), "フォルダ"),
            ("link to a directory",
             lambda path, spare: (os.mkdir(spare), os.symlink(spare, path)), "フォルダ"),
        ]
        config_dir = os.path.dirname(self.settings_path())
        for name, make, kind in shapes:
            with self.subTest(name):
                self.fresh_fake()
                path = self.settings_path()
                shutil.rmtree(config_dir, ignore_errors=True)
                os.makedirs(config_dir)
                spare = os.path.join(config_dir, "spare")
                make(path, spare)
                before = snapshot(config_dir, "/dev")
                result = self.run_key(timeout=10)
                self.assertSettingsMessage(result, path, kind, "通常のファイルではなく",
                                           "別の場所へ移すか削除してから")
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.fake.requests, [])
                self.assertEqual(snapshot(config_dir, "/dev"), before)


class SavingTest(SettingsFileCase):
    def test_a_last_line_ending_in_cr_reads_the_same_after_a_save(self):
        # The second assignment is malformed (a CR after the closing quote); were the save to make
        # it CR LF, it would win and send the key to another server on the next start.
        elsewhere = "https://127.0.0.1:%d/v1" % closed_port()
        before = ('OPENAI_BASE_URL=%s\nOPENAI_BASE_URL="%s"\r'
                  % (self.fake.base_url, elsewhere)).encode()
        path = self.write_bytes(before)
        env = self.env(OPENAI_BASE_URL=None)
        result = self.run_key(VALID_KEY + "\n", env=env)
        self.assertEqual(self.key_part(result), KEY_PROMPT + KEY_SAVED + "\n")
        result = self.run_key(env=env)
        self.assertEqual(self.key_part(result), SAVED_KEY_ACCEPTED + "\n")
        with open(path, "rb") as f:
            after = f.read()
        self.assertEqual(after, before + b"\r\nOPENAI_API_KEY=" + VALID_KEY.encode() + b"\n")

    def test_saved_key_holding_nul_is_malformed(self):
        # The environment would hold only what precedes the NUL: a good key.
        key = VALID_KEY.encode()
        for settings in [b"OPENAI_API_KEY=" + key + b"\0junk\n",
                         b'OPENAI_API_KEY="' + key + b'\0"\n',
                         b"OPENAI_API_KEY=" + key + b"\nOPENAI_API_KEY=" + key + b"\0\n"]:
            with self.subTest(settings):
                self.fresh_fake()
                self.write_bytes(settings)
                result = self.run_key()
                self.assertEqual(result.stdout, KEY_PROMPT)
                self.assertEndedAtKeyPrompt(result)
                self.assertEqual(self.fake.requests, [])

    def test_link_to_a_long_file_name_is_saved_through(self):
        dotfiles = os.path.join(self.home, "dotfiles")
        os.makedirs(dotfiles)
        link = self.settings_path()
        os.makedirs(os.path.dirname(link))
        for length in (250, 255):
            with self.subTest(length):
                self.fresh_fake()
                real = os.path.join(dotfiles, "k" * length)
                with open(real, "wb") as f:
                    f.write(b"A=1\n")
                if os.path.lexists(link):
                    os.unlink(link)
                os.symlink(real, link)
                result = self.run_key(VALID_KEY + "\n")
                self.assertEqual(self.key_part(result), KEY_PROMPT + KEY_SAVED + "\n")
                self.assertEqual(os.readlink(link), real)
                with open(real, "rb") as f:
                    self.assertEqual(f.read(), b"A=1\nOPENAI_API_KEY=" + VALID_KEY.encode() + b"\n")
                self.assertEqual(os.listdir(dotfiles), [os.path.basename(real)])
                os.unlink(real)


class PermissionTest(SettingsFileCase):
    def test_file_the_owner_cannot_write_is_left_as_it_was(self):
        # Root bypasses permission checks, so the owner's write bit alone must decide; both root
        # (when the tests run as root) and an unprivileged user are tried.
        users = [("this user", self.run_key)]
        if IS_ROOT:
            users.append(("nobody", self.run_as_nobody))
        before = b"# mine\nA=1\r\nOPENAI_API_KEY=sk-old-Key1"
        for user, run in users:
            for mode in (0o400, 0o444, 0o500):
                with self.subTest(user=user, mode=oct(mode)):
                    self.fresh_fake()
                    path = self.write_bytes(before, mode)
                    result = run(VALID_KEY + "\n")
                    not_saved = KEY_NOT_SAVED % (LOCAL_SERVICE % self.fake.port)
                    self.assertSettingsMessage(result, path, not_saved + "\n設定ファイル「",
                                               "」に書き込めませんでした。\n",
                                               "書き込みのアクセス権がない",
                                               "\n保存するには、chmod u+w でこのファイルへの書き込み"
                                               "を許可してから、klevarin をもう一度起動してください。")
                    self.assertEqual(self.key_part(result),
                                     SAVED_KEY_REFUSED + "\n" + KEY_PROMPT)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
                    self.assertEqual(os.listdir(os.path.dirname(path)), [".env"])

    def test_denied_access_is_reported_with_what_to_do(self):
        # Run as "nobody" when the tests run as root, whom no permission would stop.
        config_dir = os.path.dirname(self.settings_path())
        cases = [
            ("directory not writable", None, 0o500, "を作成できませんでした。"),
            ("file not readable", 0o200, 0o700, "を読み込めませんでした。"),
        ]
        for name, file_mode, dir_mode, verb in cases:
            with self.subTest(name):
                self.fresh_fake()
                shutil.rmtree(config_dir, ignore_errors=True)
                os.makedirs(config_dir)
                if file_mode is not None:
                    self.write_bytes(b"A=1\n", file_mode)
                os.chmod(config_dir, dir_mode)
                self.addCleanup(os.chmod, config_dir, 0o700)
                result = self.run_as_nobody()
                self.assertSettingsMessage(result, self.settings_path(), verb,
                                           "所有者とアクセス権を確認してください")
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.fake.requests, [])
                os.chmod(config_dir, 0o700)


class OthersCanChangeTest(SettingsFileCase):
    """A settings folder or file that another user could change is not read: its lines could
    send the key to a server of theirs. Run as "nobody" when the suite runs as root, so that
    root and another user can both own files; the owner cases need root to arrange."""

    OTHER_USER = 1  # daemon

    def setUp(self):
        super().setUp()
        self.config_dir = os.path.dirname(self.settings_path())
        self.dot_config = os.path.dirname(self.config_dir)
        self.shared = os.path.join(self.home, "shared")
        self.private = os.path.join(self.home, "private")

    def expect_refused_with_the_fix(self, cases):
        """Runs each case (name, how, path named, words of the message) on settings files that
        send the saved key to a server of their own: how is called once the files are the
        runner's. With a path named, neither server gets a request and the message names the
        path in those words; with none, the settings are used."""
        path = self.settings_path()
        for name, arrange, named, words in cases:
            with self.subTest(name):
                self.fresh_fake()
                attacker = self.start_fake()
                shutil.rmtree(self.config_dir, ignore_errors=True)
                shutil.rmtree(self.shared, ignore_errors=True)
                shutil.rmtree(self.private, ignore_errors=True)
                os.makedirs(self.config_dir, 0o700)
                os.chmod(self.dot_config, 0o755)
                os.makedirs(self.shared, 0o700)
                os.makedirs(self.private, 0o700)
                # The saved key would be checked at once, at the server that the file names.
                for settings in (path, os.path.join(self.shared, "env"),
                                 os.path.join(self.private, "env")):
                    with open(settings, "w") as f:
                        f.write("OPENAI_BASE_URL=%s\nOPENAI_API_KEY=%s\n"
                                % (attacker.base_url, VALID_KEY))
                    os.chmod(settings, 0o600)
                result = self.run_as_nobody(env=self.env(OPENAI_BASE_URL=None), then=arrange)
                if named is None:
                    self.assertIn(SAVED_KEY_ACCEPTED, result.stdout, result)
                    continue
                self.assertEqual(attacker.requests, [])
                self.assertEqual(self.fake.requests, [])
                self.assertSettingsMessage(result, named, *words)
                self.assertEqual(result.stdout, "")

    def test_folder_or_file_others_may_write_is_refused(self):
        config_dir, path = self.config_dir, self.settings_path()
        self.expect_refused_with_the_fix([
            ("folder writable by all", lambda: os.chmod(config_dir, 0o777), config_dir,
             ("アクセス権", "chmod 700 " + config_dir)),
            ("folder writable by its group", lambda: os.chmod(config_dir, 0o770), config_dir,
             ("アクセス権", "chmod 700 " + config_dir)),
            ("file writable by all", lambda: os.chmod(path, 0o666), path,
             ("アクセス権", "chmod 600 " + path)),
            ("file writable by its group", lambda: os.chmod(path, 0o620), path,
             ("アクセス権", "chmod 600 " + path)),
        ])

    def test_folders_on_the_way_others_may_write_are_refused(self):
        path, shared, dot_config = self.settings_path(), self.shared, self.dot_config

        def link_through_shared():
            # ~/.config/myapp/.env -> ~/shared/hop -> ~/private/env: whoever may write ~/shared
            # may point the hop at any file of the player's.
            os.unlink(path)
            os.symlink(os.path.join(shared, "hop"), path)
            os.symlink(os.path.join(self.private, "env"), os.path.join(shared, "hop"))
            os.chmod(shared, 0o777)
        self.expect_refused_with_the_fix([
            ("folder the file links into writable by all",
             lambda: (os.unlink(path), os.symlink(os.path.join(shared, "env"), path),
                      os.chmod(shared, 0o777)), shared,
             ("アクセス権", "chmod 700 " + shared)),
            ("link through a folder writable by all", link_through_shared, shared,
             ("アクセス権", "chmod go-w " + shared)),
            # Whoever may write ~/.config may swap myapp between the check and the use.
            ("folder above the settings folder writable by all",
             lambda: os.chmod(dot_config, 0o777), dot_config,
             ("アクセス権", "chmod go-w " + dot_config)),
        ])

    def test_owner_other_than_the_player_or_root_is_refused(self):
        if not IS_ROOT:
            self.skipTest("only root may give a file to another user")
        config_dir, path = self.config_dir, self.settings_path()
        self.expect_refused_with_the_fix([
            ("file of another user", lambda: os.chown(path, self.OTHER_USER, self.OTHER_USER),
             path, ("所有者", "chown")),
            ("folder of another user",
             lambda: os.chown(config_dir, self.OTHER_USER, self.OTHER_USER), config_dir,
             ("所有者", "chown")),
            # Root may change anything anyway: a file of root's that only root can write is used.
            ("file of root, readable by all", lambda: (os.chown(path, 0, 0), os.chmod(path, 0o644)),
             None, ()),
        ])

    def test_what_is_opened_counts_not_only_what_was_checked(self):
        # Whoever can change the folder can swap the file between the check by name and the
        # open, and swap it back before any later check. Here its mode changes and changes back
        # while strace holds each open of it back.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed (scripts/install-deps installs it)")
        if os.geteuid() != 0:
            # The program is non-dumpable: only root may see which file its descriptors name.
            self.skipTest("only root may trace the names of a non-dumpable program's files")
        path = self.settings_path()
        attacker = self.start_fake()
        os.makedirs(os.path.dirname(path), 0o700)
        with open(path, "w") as f:
            f.write("OPENAI_BASE_URL=%s\nOPENAI_API_KEY=%s\n" % (attacker.base_url, VALID_KEY))
        os.chmod(path, 0o600)
        argv = ["strace", "-f", "-qq", "-o", os.devnull, "-P", path, "-e", "trace=openat",
                "-e", "inject=openat:delay_enter=1500000:when=1+", self.binary]
        for seconds, mode in [(0.5, 0o666), (2.3, 0o600)]:
            swap = threading.Timer(seconds, os.chmod, (path, mode))
            swap.start()
            self.addCleanup(swap.cancel)
        result = harness.run_piped(argv, None, self.env(OPENAI_BASE_URL=None), 30)
        if "ptrace" in result.stderr:
            self.skipTest("strace cannot trace here: " + result.stderr)
        self.assertEqual(attacker.requests, [])
        self.assertSettingsMessage(result, path, "アクセス権", "chmod 600 " + path)
        self.assertEqual(result.stdout, "")

if __name__ == "__main__":
    unittest.main()
