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
import struct
import subprocess
import sys
import threading
import unittest

import harness
from harness import VALID_KEY
from key_helpers import JAPANESE
from program_texts import (ALLOW_WRITING, ASK_ROOT, CHECK_OWNER_AND_PERMISSIONS, CHOWN,
                           COULD_NOT_CREATE, COULD_NOT_READ, COULD_NOT_WRITE, ERROR_PREFIX,
                           KEY_NOT_SAVED, KEY_PROMPT, KEY_SAVED, KIND_CHARACTER_DEVICE, KIND_FIFO,
                           KIND_FOLDER, KIND_SOCKET, LOCAL_SERVICE, MEND_FILE,
                           MEND_FOLDER_ON_THE_WAY, MEND_SETTINGS_FOLDER, MOVE_OR_REMOVE,
                           NO_WRITE_PERMISSION, NOT_REGULAR, OTHER_HOME, OWNER, PERMISSIONS,
                           QUOTED_PATH, SAVED_KEY_ACCEPTED, SAVED_KEY_REFUSED)
from test_key_store import KeyStoreTestCase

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
        return self.run_as_user(NOBODY, stdin_text, env, timeout, then)

    def run_as_user(self, user, stdin_text=None, env=None, timeout=10, then=None,
                    prefix=(), groups=None):
        """As root: runs the program as the user (uid and gid), with those supplementary
        groups, after the prefix; the test's files are the user's first."""
        # The build may lie where only root can reach (a checkout under /root), so nobody runs
        # a copy inside the test's own directory, which it is given.
        binary = os.path.join(self.tmp, "klevarin")
        if not os.path.exists(binary):
            shutil.copy2(self.binary, binary)
        for root, dirs, files in os.walk(self.tmp):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, user, user)
        if then:
            then()
        argv = [*prefix, shutil.which("setpriv"), "--reuid=%d" % user, "--regid=%d" % user,
                "--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups", "--",
                binary]
        result = harness.run_piped(argv, stdin_text, self.env() if env is None else env, timeout)
        for key in self.secrets:
            self.assertNotIn(key, result.stdout + result.stderr, "the key was shown\n%s" % result)
        return result

    def assertSettingsMessage(self, result, path, *parts):
        """Exit status 1 and one message of whole Japanese sentences that names the path."""
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(result.stderr.count(ERROR_PREFIX), 1, result)
        self.assertTrue(result.stderr.startswith(ERROR_PREFIX), result)
        self.assertTrue(result.stderr.endswith("。\n"), result)
        self.assertIn(QUOTED_PATH % path, result.stderr, result)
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
            ("fifo", lambda path, spare: os.mkfifo(path), KIND_FIFO),
            ("link to a fifo",
             lambda path, spare: (os.mkfifo(spare), os.symlink(spare, path)), KIND_FIFO),
            ("link to /dev/zero", lambda path, spare: os.symlink("/dev/zero", path),
             KIND_CHARACTER_DEVICE),
            ("link to /dev/null", lambda path, spare: os.symlink("/dev/null", path),
             KIND_CHARACTER_DEVICE),
            ("socket", lambda path, spare: make_socket(path), KIND_SOCKET),
            ("directory", lambda path, spare: os.mkdir(path), KIND_FOLDER),
            ("link to a directory",
             lambda path, spare: (os.mkdir(spare), os.symlink(spare, path)), KIND_FOLDER),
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
                self.assertSettingsMessage(result, path, kind, NOT_REGULAR,
                                           MOVE_OR_REMOVE.split("、")[0])
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.fake.requests, [])
                self.assertEqual(snapshot(config_dir, "/dev"), before)


class SavingTest(SettingsFileCase):
    def test_a_last_line_ending_in_cr_reads_the_same_after_a_save(self):
        # The second assignment is malformed (a CR after the closing quote); were the save to make
        # it CR LF, it would win and send the key to another server on the next start.
        elsewhere = "https://127.0.0.1:%d/v1" % harness.refusing_port(self)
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
                    before_path, after_path = COULD_NOT_WRITE.split("%s")
                    self.assertSettingsMessage(result, path, not_saved + "\n" + before_path,
                                               after_path + "\n", NO_WRITE_PERMISSION,
                                               "\n" + ALLOW_WRITING)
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
            ("directory not writable", None, 0o500, COULD_NOT_CREATE.split("」")[1]),
            ("file not readable", 0o200, 0o700, COULD_NOT_READ.split("」")[1]),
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
                                           CHECK_OWNER_AND_PERMISSIONS)
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.fake.requests, [])
                os.chmod(config_dir, 0o700)


class OthersCanChangeCase(SettingsFileCase):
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


class OthersCanChangeTest(OthersCanChangeCase):
    def test_folder_or_file_others_may_write_is_refused(self):
        config_dir, path = self.config_dir, self.settings_path()
        self.expect_refused_with_the_fix([
            ("folder writable by all", lambda: os.chmod(config_dir, 0o777), config_dir,
             (PERMISSIONS, MEND_SETTINGS_FOLDER + config_dir)),
            ("file writable by all", lambda: os.chmod(path, 0o666), path,
             (PERMISSIONS, MEND_FILE + path)),
        ] + ([
            # A group counts only when another user holds it: daemon's, on every Debian.
            ("folder writable by a group another user holds",
             lambda: (os.chown(config_dir, -1, self.OTHER_USER), os.chmod(config_dir, 0o770)),
             config_dir, (PERMISSIONS, MEND_SETTINGS_FOLDER + config_dir)),
            ("file writable by a group another user holds",
             lambda: (os.chown(path, -1, self.OTHER_USER), os.chmod(path, 0o620)), path,
             (PERMISSIONS, MEND_FILE + path)),
        ] if IS_ROOT else []))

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
             (PERMISSIONS, MEND_SETTINGS_FOLDER + shared)),
            ("link through a folder writable by all", link_through_shared, shared,
             (PERMISSIONS, MEND_FOLDER_ON_THE_WAY + shared)),
            # Whoever may write ~/.config may swap myapp between the check and the use.
            ("folder above the settings folder writable by all",
             lambda: os.chmod(dot_config, 0o777), dot_config,
             (PERMISSIONS, MEND_FOLDER_ON_THE_WAY + dot_config)),
        ])

    def test_owner_other_than_the_player_or_root_is_refused(self):
        if not IS_ROOT:
            self.skipTest("only root may give a file to another user")
        config_dir, path = self.config_dir, self.settings_path()
        self.expect_refused_with_the_fix([
            ("file of another user", lambda: os.chown(path, self.OTHER_USER, self.OTHER_USER),
             path, (OWNER, CHOWN)),
            ("folder of another user",
             lambda: os.chown(config_dir, self.OTHER_USER, self.OTHER_USER), config_dir,
             (OWNER, CHOWN)),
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
        self.assertSettingsMessage(result, path, PERMISSIONS, MEND_FILE + path)
        self.assertEqual(result.stdout, "")


def acl_bytes(*entries):
    """A POSIX access ACL in the kernel's attribute form: (tag, permissions, id) entries."""
    data = struct.pack("<I", 2)
    for tag, permissions, user in sorted(entries):
        data += struct.pack("<HHI", tag, permissions, user)
    return data


ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xffffffff


class UserDatabaseTest(OthersCanChangeCase):
    """Who else may write, as the passwd and group databases tell it: the program runs as the
    player of a test database mounted over /etc/passwd and /etc/group in a mount namespace of
    its own. Root only: it mounts, then gives the program the player's ids."""

    PLAYER, OTHER = 1500, 2000
    PLAYERS_GROUP, TEAM, SHARED = 1500, 1600, 1700
    PASSWD = ("root:x:0:0:root:/root:/bin/sh\n"
              "spieler:x:1500:1500::/home/spieler:/bin/sh\n"
              # The player's own group is this user's primary group.
              "andere:x:2000:1500::/home/andere:/bin/sh\n")
    GROUP = ("root:x:0:spieler\n"
             "spieler:x:1500:\n"
             "team:x:1600:spieler\n"
             "geteilt:x:1700:spieler,andere\n")

    def setUp(self):
        super().setUp()
        if not IS_ROOT:
            self.skipTest("only root may mount a test user database and run as its player")
        if shutil.which("unshare") is None:
            self.skipTest("unshare (util-linux) is not installed")
        # A chroot, for one, gives no mount namespace whose mounts stay its own.
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            self.skipTest("no mount namespace here: " + done.stderr.strip())
        database = os.path.join(self.tmp, "database")
        os.mkdir(database)
        for name, text in (("passwd", self.PASSWD), ("group", self.GROUP)):
            with open(os.path.join(database, name), "w") as f:
                f.write(text)
        self.prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-ec",
                       'mount --bind "$1/passwd" /etc/passwd; mount --bind "$1/group" /etc/group;'
                       ' shift; exec "$@"', "sh", database]

    def run_as_nobody(self, stdin_text=None, env=None, timeout=10, then=None):
        return self.run_as_user(self.PLAYER, stdin_text, env, timeout, then, self.prefix,
                                [self.PLAYERS_GROUP, 0, self.TEAM, self.SHARED])

    def test_a_group_is_the_players_only_when_nobody_else_holds_it(self):
        config_dir, dot_config, path, home = (self.config_dir, self.dot_config,
                                              self.settings_path(), self.home)

        def umask_002_modes(group):
            for place, mode in ((dot_config, 0o775), (config_dir, 0o775), (path, 0o664)):
                os.chown(place, -1, group)
                os.chmod(place, mode)
        self.expect_refused_with_the_fix([
            ("the player's group, another user's primary group",
             lambda: umask_002_modes(self.PLAYERS_GROUP), dot_config,
             (PERMISSIONS, MEND_FOLDER_ON_THE_WAY + dot_config)),
            ("a group another user is a member of", lambda: umask_002_modes(self.SHARED),
             dot_config, (PERMISSIONS, MEND_FOLDER_ON_THE_WAY + dot_config)),
            ("umask 002 with a group only the player holds", lambda: umask_002_modes(self.TEAM),
             None, ()),
            # An OpenShift-style home: root's, group root holding only root and the player.
            ("home of root:root 0775", lambda: (os.chown(home, 0, 0), os.chmod(home, 0o775)),
             None, ()),
        ])

    def test_acl_entries_count(self):
        dot_config, config_dir = self.dot_config, self.config_dir

        def acl(place, *extra, mask=7):
            os.setxattr(place, "system.posix_acl_access", acl_bytes(
                (ACL_USER_OBJ, 7, NO_ID), (ACL_GROUP_OBJ, 5, NO_ID), (ACL_MASK, mask, NO_ID),
                (ACL_OTHER, 5, NO_ID), *extra))
        self.expect_refused_with_the_fix([
            ("another user may write ~/.config", lambda: acl(dot_config, (ACL_USER, 7, self.OTHER)),
             dot_config, (PERMISSIONS, MEND_FOLDER_ON_THE_WAY + dot_config)),
            ("a group another user holds may write the settings folder",
             lambda: acl(config_dir, (0x08, 7, self.SHARED)), config_dir,
             (PERMISSIONS, MEND_SETTINGS_FOLDER + config_dir)),
            ("the mask holds another user's entry back",
             lambda: acl(dot_config, (ACL_USER, 7, self.OTHER), mask=5), None, ()),
            ("a group only the player holds", lambda: acl(dot_config, (0x08, 7, self.TEAM)), None,
             ()),
        ])

    def test_a_home_that_is_a_link_is_walked_to_its_target(self):
        # HOME names a link to the real home, which lies in a folder that others may write.
        open_folder = os.path.join(self.tmp, "open")
        link = os.path.join(self.tmp, "home-link")
        real_home = os.path.join(open_folder, "home")

        def move_home(owner):
            os.makedirs(open_folder)
            os.rename(self.home, real_home)
            os.symlink(real_home, link)
            os.lchown(open_folder, owner, owner)
            os.chmod(open_folder, 0o777)
        env = self.env(OPENAI_BASE_URL=None, HOME=link)
        for owner, words in ((self.PLAYER, (MEND_FOLDER_ON_THE_WAY + open_folder,)),
                             # The player cannot mend a folder of root's: someone else must.
                             (0, (ASK_ROOT, OTHER_HOME))):
            with self.subTest(owner=owner):
                attacker = self.start_fake()
                self.write_settings("OPENAI_BASE_URL=%s\nOPENAI_API_KEY=%s\n"
                                    % (attacker.base_url, VALID_KEY))
                try:
                    result = self.run_as_nobody(env=env, then=lambda: move_home(owner))
                finally:
                    os.unlink(link)
                    os.rename(real_home, self.home)
                    os.rmdir(open_folder)
                self.assertEqual(attacker.requests, [])
                self.assertSettingsMessage(result, open_folder, PERMISSIONS, *words)


# Locks each path given (opened read-only, as anyone who may read it can), says so, and holds
# the locks until its input ends.
LOCKER = """
import fcntl, os, sys
held = [os.open(path, os.O_RDONLY) for path in sys.argv[1:]]
for fd in held:
    fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""


class OthersLocksTest(SettingsFileCase):
    """Another user who may read the settings file and its folder (0644 in 0755 folders, as an
    editor and mkdir -p make them) can lock them: neither keeps the key from being saved. That
    user is "nobody" when the suite runs as root, else another process of this user's."""

    def test_the_key_is_saved_whatever_others_lock(self):
        path = self.write_settings("# mine\nA=1\n", mode=0o644)
        config_dir = os.path.dirname(path)
        for folder in (self.tmp, self.home, os.path.dirname(config_dir), config_dir):
            os.chmod(folder, 0o755)
        as_nobody = [shutil.which("setpriv"), "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                     "--clear-groups", "--"] if IS_ROOT else []
        locker = subprocess.Popen([*as_nobody, sys.executable, "-I", "-S", "-c", LOCKER, path,
                                   config_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(locker.kill)
        self.assertEqual(locker.stdout.readline(), "locked\n")
        result = self.run_key(VALID_KEY + "\n")
        self.assertEqual(self.key_part(result), KEY_PROMPT + KEY_SAVED + "\n")
        with open(path) as f:
            self.assertEqual(f.read(), "# mine\nA=1\nOPENAI_API_KEY=%s\n" % VALID_KEY)
        self.assertEqual(os.listdir(config_dir), [".env"])
        locker.stdin.close()
        self.assertEqual(locker.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
