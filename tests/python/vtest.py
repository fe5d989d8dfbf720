"""Fixtures shared by the Python suites.

Every test runs in a process that has the virtual board preloaded. RadioTest
gives each test a fresh board and a closed radio; `Peer` runs a second radio
in another process on the same air, with any built interpreter.
"""
import contextlib
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import Vostel
import vboard

PY2 = sys.version_info[0] == 2
HAS_READBACKS = hasattr(Vostel, "get_frequency")
HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "peer.py")
# What the 32-bit target's argument parser says of an integer that its int
# or long cannot hold; the module says the same on wider hosts.
TARGET_OVERFLOW = "Python int too large to convert to C long"
# Under AddressSanitizer a fork child can block for ever in the allocator
# that another thread of the parent (the listener, the board's own) held at
# the fork (GCC 12's runtime takes no allocator lock around fork), and its
# leak check counts what the parent's threads held as lost: the tests that
# fork while threads run are left to the plain builds.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def own_module_dir():
    return os.path.dirname(os.path.abspath(Vostel.__file__))


def built_modules():
    """(interpreter, module directory) of every module the build made."""
    out = []
    for item in os.environ.get("VOSTEL_TEST_MODULES", "").split(","):
        if "=" in item:
            interp, moddir = item.split("=", 1)
            out.append((interp, moddir))
    if not out:
        out.append((sys.executable, own_module_dir()))
    return out


def write_file(path, text):
    """Writes `text` to `path` in one write() on a descriptor of its own, as a
    program writes a sysfs attribute; returns the count written."""
    fd = os.open(path, os.O_WRONLY)
    try:
        return os.write(fd, text.encode("ascii"))
    finally:
        os.close(fd)


@contextlib.contextmanager
def stdout_to_devnull():
    """Descriptor 1 goes to /dev/null for the block: the register dump writes
    to the process's standard output, not to sys.stdout. The C library's
    buffer is flushed before descriptor 1 comes back."""
    libc = ctypes.CDLL(None)
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    try:
        yield
    finally:
        libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)


class RadioTest(unittest.TestCase):
    """A fresh virtual board and a closed radio around every test."""

    def setUp(self):
        Vostel.close()
        vboard.reset()
        Vostel.set_pins(spi_device="/dev/spidev0.0", cs_pin=25, rst_pin=17, irq_pin=4)

    def tearDown(self):
        Vostel.close()

    def bring_up(self):
        self.assertEqual(Vostel.init(), 1)
        vboard.trace_clear()


class Peer(object):
    """A radio in another process on this process's air.

    The peer runs tests/python/peer.py: it brings its radio up with the
    settings given, then obeys one JSON command per line on stdin and answers
    one JSON line each on stdout.
    """

    def __init__(self, interp=None, moddir=None, env=None, **settings):
        interp = interp or sys.executable
        moddir = moddir or own_module_dir()
        penv = dict(os.environ)
        penv["PYTHONPATH"] = os.pathsep.join([moddir, HERE])
        if env:
            penv.update(env)
        self.proc = subprocess.Popen(
            [interp, PEER, json.dumps(settings)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=penv,
            universal_newlines=True)
        ready = self.read()
        if ready.get("init") != 1:
            self.close()
            raise AssertionError("peer did not come up: %r" % (ready,))

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("peer ended unexpectedly")
        return json.loads(line)

    def call(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return self.read()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
                self.proc.stdin.flush()
            except (IOError, OSError, ValueError):
                pass
            deadline = time.time() + 10
            while self.proc.poll() is None and time.time() < deadline:
                time.sleep(0.02)
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except (IOError, OSError):
                pass


def run_script(source, timeout=60, env=None, interp=None):
    """Runs Python source in a fresh process on the board; returns
    (exit code, stdout, stderr). A hang past `timeout` is a failure."""
    penv = dict(os.environ)
    penv["PYTHONPATH"] = os.pathsep.join([own_module_dir(), HERE])
    if env:
        penv.update(env)
    fd, path = tempfile.mkstemp(suffix=".py")
    os.write(fd, source.encode("utf-8"))
    os.close(fd)
    try:
        proc = subprocess.Popen([interp or sys.executable, path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=penv, universal_newlines=True)
        deadline = time.time() + timeout
        while proc.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError("script hung for %ss:\n%s\n%s" % (timeout, out, err))
        out, err = proc.communicate()
        return proc.returncode, out, err
    finally:
        os.unlink(path)
