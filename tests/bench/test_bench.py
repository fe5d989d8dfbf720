"""bench/run measures the build it is named and nothing else: not a
checkout's own build/, not a module that the environment or the bench's
directory would offer first.

Runs on Python 3 (the bench's own interpreter); VOSTEL_TEST_BUILD names the
build under test.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VOSTEL_TEST_BUILD", "")
# What bench/run needs of a source tree.
BENCH_FILES = ("bench/run", "tools/vostel_build.py", "bench/measure.py", "bench/spidev_peer.py", "tests/python/vboard.py")
DECOY = "raise SystemExit('a decoy module was imported')\n"


def copy_of_the_bench(where):
    """The bench's files in a tree of their own, as a clean clone has them
    (no build/ inside)."""
    for rel in BENCH_FILES:
        os.makedirs(os.path.join(where, os.path.dirname(rel)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, rel), os.path.join(where, rel))
    return os.path.join(where, "bench", "run")


def environment(**extra):
    env = dict((k, v) for k, v in os.environ.items()
               if not k.startswith("VOSTEL_") and k not in ("PYTHONPATH", "LD_PRELOAD"))
    env.update(extra)
    return env


def run(argv, env):
    return subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300)


@unittest.skipUnless(BUILD and os.path.isdir(BUILD), "VOSTEL_TEST_BUILD names no build")
class TheBuildMeasured(unittest.TestCase):

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="vostel-bench-test-")
        self.addCleanup(shutil.rmtree, self.tree, True)
        self.bench = copy_of_the_bench(self.tree)

    def test_a_build_not_named_or_not_there_is_refused(self):
        empty = os.path.join(self.tree, "empty-build")
        os.mkdir(empty)
        # A build/ in the checkout is no default: it may hold anything.
        os.symlink(BUILD, os.path.join(self.tree, "build"))
        cases = [
            ("nothing named", [], {}, "--build"),
            ("an empty directory", ["--build", empty], {}, empty),
            ("a directory that does not exist", ["--build", empty + "-gone"], {}, empty + "-gone"),
            ("an empty VOSTEL_BUILD_DIR", [], {"VOSTEL_BUILD_DIR": empty}, empty),
        ]
        for name, args, env, named in cases:
            res = run([self.bench, "--short"] + args, environment(**env))
            self.assertEqual(res.returncode, 2, "%s: %s%s" % (name, res.stdout, res.stderr))
            self.assertIn(named, res.stderr, name)
            self.assertEqual(res.stdout, "", name + ": no figures")

    def test_the_build_named_is_the_one_measured(self):
        # Decoys where an import would find them before the build's module:
        # on PYTHONPATH and in the bench's own directory.
        decoys = os.path.join(self.tree, "decoys")
        os.mkdir(decoys)
        for d in (decoys, os.path.dirname(self.bench)):
            with open(os.path.join(d, "Vostel.py"), "w") as f:
                f.write(DECOY)
        res = run([self.bench, "--short", "--rows", "access", "--build", BUILD],
                  environment(PYTHONPATH=decoys, VOSTEL_BUILD_DIR=os.path.join(self.tree, "elsewhere")))
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        lines = res.stdout.splitlines()
        build = os.path.realpath(BUILD)
        self.assertIn("build:  " + os.path.abspath(BUILD), lines)
        module = [l.split()[1] for l in lines if l.startswith("module: ")]
        self.assertEqual(len(module), 1, res.stdout)
        self.assertTrue(os.path.realpath(module[0]).startswith(build + os.sep), module[0])
        self.assertTrue(os.path.basename(module[0]).startswith("Vostel.") and module[0].endswith(".so"))
        self.assertIn("board:  " + os.path.join(build, "sim", "libvostelsim.so"), lines)
        self.assertTrue(any(l.strip().startswith("device calls per access, single read") for l in lines))


if __name__ == "__main__":
    unittest.main()
