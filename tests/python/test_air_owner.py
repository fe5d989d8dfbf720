"""Whom the air admits: another local user who made a board's air first
(a directory mode 0777, with a socket in it named as a board's) hears
nothing of the board's packets, and the board says why in one line.

The two users are this process's (root) and nobody, whom root becomes with
setpriv; elsewhere the case is skipped (the board's own tests check the
refusal on directories the test controls).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import vtest

# User B: makes the directory, binds a socket as a board names its own,
# says "ready", then counts what arrives until it is told to stop.
SPY = r"""
import os, select, socket, sys
air = sys.argv[1]
os.umask(0)
os.mkdir(air, 0o777)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(os.path.join(air, "%d-5ec7e7ed.sock" % os.getpid()))
sys.stdout.write("ready\n")
sys.stdout.flush()
heard = b""
while True:
    ready = select.select([s, sys.stdin], [], [], 30)[0]
    if s in ready:
        heard += s.recv(4096)
    elif sys.stdin in ready or not ready:
        break
sys.stdout.write("%d %r\n" % (len(heard), b"secret-payload" in heard))
"""

# User A: a radio on the default settings that sends one packet.
SENDER = r"""
import Vostel
assert Vostel.init() == 1
Vostel.send_packet(b"secret-payload")
Vostel.close()
print("sent")
"""


def spy_interpreter():
    """An interpreter that nobody can run (the system's: one under root's
    home is out of nobody's reach)."""
    for path in ("/usr/bin/python3", "/usr/bin/python"):
        if os.access(path, os.X_OK):
            return path
    return sys.executable


def setpriv():
    for d in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep) + ["/usr/bin", "/bin"]:
        path = os.path.join(d, "setpriv")
        if os.access(path, os.X_OK):
            return path
    return None


class AnotherUsersAir(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("two users need root to become nobody")
        self.setpriv = setpriv()
        if not self.setpriv:
            self.skipTest("no setpriv to become nobody")
        # Where both users can make a directory, as in /tmp.
        self.tmp = tempfile.mkdtemp(prefix="vostel-two-users-")
        os.chmod(self.tmp, 0o1777)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_user_who_made_the_air_first_hears_nothing(self):
        air = os.path.join(self.tmp, "vostel-air-%d" % os.getuid())
        env = dict((k, v) for k, v in os.environ.items() if not k.startswith("VOSTEL") and k != "LD_PRELOAD")
        spy = subprocess.Popen([self.setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                spy_interpreter(), "-c", SPY, air],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                               universal_newlines=True)
        try:
            if spy.stdout.readline() != "ready\n":
                self.skipTest("nobody cannot run an interpreter here")
            code, out, err = vtest.run_script(SENDER, env={"VOSTEL_AIR": air})
            time.sleep(0.2)  # what was sent has arrived
        finally:
            report, _ = spy.communicate("stop\n")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "sent\n")
        self.assertEqual(report, "0 False\n", "B heard A's packet")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn("the air %s is not used: it belongs to another user" % air, lines[0])
        self.assertIn("owner uid 65534", lines[0])
        self.assertIn("mode 0777", lines[0])


if __name__ == "__main__":
    unittest.main()
