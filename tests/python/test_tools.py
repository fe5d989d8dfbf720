"""The tools a developer types: each answers --help (and -h) with its usage
and status 0, at once, and does nothing else."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))


def shell_env(**extra):
    """The environment of a command typed in a shell: nothing preloaded (the
    suite's board, a sanitizer build's runtimes and their options are the
    suite's own), no board settings."""
    env = dict((k, v) for k, v in os.environ.items()
               if not (k.startswith("VOSTEL_") or k == "LD_PRELOAD" or k.endswith("SAN_OPTIONS")
                       or k.startswith("PYTHON")))
    env.update(extra)
    return env


def commands():
    """Every executable file of tools/, and bench/run."""
    tools = os.path.join(ROOT, "tools")
    found = [os.path.join(tools, n) for n in sorted(os.listdir(tools))]
    found = [p for p in found if os.path.isfile(p) and os.access(p, os.X_OK)]
    return found + [os.path.join(ROOT, "bench", "run")]


@unittest.skipIf(os.environ.get("VOSTEL_TEST_EMULATOR"), "the tools run on the host")
class EveryToolAnswersHelp(unittest.TestCase):

    def test_help_prints_the_usage_and_nothing_else_happens(self):
        scratch = tempfile.mkdtemp(prefix="vostel-help-")
        try:
            # Whatever a tool would build, cache or install lands here, if
            # anywhere: it must stay empty.
            env = shell_env(HOME=scratch, XDG_CACHE_HOME=scratch, TMPDIR=scratch,
                            VOSTEL_BUILD_DIR=os.path.join(scratch, "build"))
            for tool in commands():
                name = os.path.relpath(tool, ROOT)
                for flag in ("--help", "-h"):
                    start = time.time()
                    proc = subprocess.Popen([tool, flag], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            stdin=open(os.devnull), env=env, cwd=scratch,
                                            universal_newlines=True)
                    deadline = start + 30
                    while proc.poll() is None and time.time() < deadline:
                        time.sleep(0.05)
                    if proc.poll() is None:
                        proc.kill()
                    out, err = proc.communicate()
                    what = "%s %s" % (name, flag)
                    self.assertEqual((proc.returncode, err), (0, ""), what + ": " + out[-500:])
                    self.assertLess(time.time() - start, 10, what + " took long: it did more than print")
                    self.assertTrue(len(out.splitlines()) >= 2, what + ": no usage: %r" % out)
                    self.assertTrue("usage" in out.lower() or os.path.basename(tool) in out, what)
            self.assertEqual(os.listdir(scratch), [], "a tool's --help left something behind")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


@unittest.skipIf(os.environ.get("VOSTEL_TEST_EMULATOR"), "the tools run on the host")
class UserMistakesAreOneLine(unittest.TestCase):

    def test_an_interpreter_that_is_missing_or_cannot_run(self):
        failing = tempfile.mkdtemp(prefix="vostel-python-")
        try:
            broken = os.path.join(failing, "python3")
            with open(broken, "w") as f:
                f.write("#!/bin/sh\necho 'cannot start: no encodings module' >&2\nexit 1\n")
            os.chmod(broken, 0o755)
            for py, named in (("/no/such/python", "No such file"), (broken, "cannot start")):
                proc = subprocess.Popen([os.path.join(ROOT, "tools", "run-examples"), "--python", py, "help"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=shell_env(),
                                        universal_newlines=True)
                out, err = proc.communicate()
                self.assertEqual((proc.returncode, out), (2, ""), py)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(py, err)
                self.assertIn(named, err)
                self.assertNotIn("Traceback", err)
        finally:
            shutil.rmtree(failing, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
