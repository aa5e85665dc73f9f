"""The password prompt without echo (getPasswdNoEcho) through its test driver
tests/tools/zrpasswdprompt.cpp: on a pseudo-terminal the word is read while the
terminal does not echo, and echo is back afterwards; with a pipe as standard
input the prompt gives up with "Can't get console mode" and exit code 1.

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_passwd_prompt.py
"""

import os
import pty
import select
import subprocess
import termios
import time
import unittest

DRIVER = os.path.join(os.environ.get("ZOR_BINARY_DIR", ""), "zrpasswdprompt")


class OnATerminal(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(DRIVER, os.X_OK), "no driver at %s" % DRIVER)
        self.master, self.slave = pty.openpty()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)
        self.out = b""

    def start(self, *args):
        proc = subprocess.Popen([DRIVER] + list(args), stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                start_new_session=True)
        self.addCleanup(self.reap, proc)
        return proc

    def reap(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def read_until(self, text, timeout=20):
        deadline = time.time() + timeout
        while text not in self.out and time.time() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.out += os.read(self.master, 4096)
                except OSError:
                    break
        self.assertIn(text, self.out)

    def wait_for_echo(self, on, timeout=20):
        deadline = time.time() + timeout
        while self.echo_on() != on and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.echo_on(), on)

    def test_word_read_without_echo_and_echo_back_after(self):
        self.assertTrue(self.echo_on())
        proc = self.start()
        self.read_until(b"Password: ")
        self.wait_for_echo(False)
        os.write(self.master, b"s3cret tail\n")
        self.read_until(b"got <s3cret>")
        # Neither the word nor the rest of its line came back as echo.
        self.assertEqual(self.out.count(b"s3cret"), 1, self.out)
        self.assertNotIn(b"tail", self.out)
        self.assertTrue(self.echo_on())
        os.write(self.master, b"visible\n")
        self.read_until(b"then <visible>")
        # With echo back, the terminal shows the typed line before the driver's answer.
        self.assertEqual(self.out.count(b"visible"), 2, self.out)
        self.assertEqual(proc.wait(timeout=20), 0)

    def test_word_is_cut_to_the_buffer(self):
        proc = self.start("4")
        self.read_until(b"Password: ")
        self.wait_for_echo(False)
        os.write(self.master, b"abcdefgh\nnext\n")
        self.read_until(b"then <next>")
        self.assertIn(b"got <abc>", self.out)
        self.assertEqual(proc.wait(timeout=20), 0)


class OnAPipe(unittest.TestCase):
    def test_no_console_mode(self):
        self.assertTrue(os.access(DRIVER, os.X_OK), "no driver at %s" % DRIVER)
        proc = subprocess.run([DRIVER], input=b"word\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (1, b"Password: Can't get console mode\n", b""))


if __name__ == "__main__":
    unittest.main()
