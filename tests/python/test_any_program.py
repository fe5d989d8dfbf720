"""The virtual board runs any SX127x program unchanged, from any directory.

One row per way a program or a checkout can differ from this module's own:
the runner's choice of board library, an air at a deep path, descriptors
closed behind the board's back, GPIO libraries' active_low, chip select on
the SPI controller, and the registers a real chip keeps live. The program of
another kind is tests/peer_c/peer.c (plain C, its own register constants,
NSS on CE0), built by CMake and named by VOSTEL_TEST_PEER_C.
"""
import binascii
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import Vostel
import vboard
import vtest
from test_settings import forget_modem_state

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(ROOT, "tools", "vostel-sim")
PEER_C = os.environ.get("VOSTEL_TEST_PEER_C", "")
TSAN_LIB = os.environ.get("VOSTEL_TEST_TSAN_LIB", "")
LINK_RSSI = -60  # the default link: what a board hears the others at


def hexof(data):
    return binascii.hexlify(bytes(data)).decode("ascii")


def shell_env():
    """A shell's environment: no board preloaded; the sanitizer stage's
    runtimes, which every process there carries, stay."""
    env = dict(os.environ)
    kept = [p for p in env.get("LD_PRELOAD", "").split() if "san.so" in os.path.basename(p)]
    env.pop("LD_PRELOAD", None)
    if kept:
        env["LD_PRELOAD"] = " ".join(kept)
    return env


def configure_module():
    Vostel.set_frequency(868100000)
    Vostel.set_spreading_factor(7)
    Vostel.set_bandwidth(125000)
    Vostel.set_coding_rate(5)
    Vostel.set_preamble_length(8)
    Vostel.set_sync_word(0x12)
    Vostel.explicit_header_mode()
    Vostel.enable_crc()


class CPeer(object):
    """tests/peer_c/peer.c under the runner, wired with NSS on CE0."""

    def __init__(self, air):
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([RUNNER, "--nss", "ce0", "--air", air, "--", PEER_C],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                     env=shell_env(), universal_newlines=True)
        self.watchdog = threading.Timer(60, self.kill)
        self.watchdog.start()
        ready = self.read()
        if ready != "ready":
            self.close()
            raise AssertionError("the C peer did not come up: %r" % ready)

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the C peer ended unexpectedly: %s" % self.stderr())
        return line.strip()

    def call(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.read()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def kill(self):
        if self.proc.poll() is None:
            try:
                self.proc.kill()
            except OSError:
                pass

    def close(self):
        self.watchdog.cancel()
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except (IOError, OSError, ValueError):
                pass
            deadline = time.time() + 10
            while self.proc.poll() is None and time.time() < deadline:
                time.sleep(0.02)
            self.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.err.close()


class AnyProgramRunsOnTheBoard(vtest.RadioTest):

    def setUp(self):
        if not PEER_C:
            self.skipTest("the C peer is not built here (VOSTEL_TEST_PEER_C)")
        vtest.RadioTest.setUp(self)
        self.tmp = tempfile.mkdtemp(prefix="vostel-any-")
        self.old_air = os.environ.get("VOSTEL_AIR")
        self.addCleanup(self.restore)
        self.addCleanup(forget_modem_state)

    def restore(self):
        Vostel.close()
        if self.old_air is None:
            os.environ.pop("VOSTEL_AIR", None)
        else:
            os.environ["VOSTEL_AIR"] = self.old_air
        vboard.reset()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- the rows --------------------------------------------------------

    def runner_takes_the_plain_build(self):
        """After tools/test, the newest build is a sanitizer's or a cross
        one; the runner still takes the plain build for this machine, and a
        library that cannot serve is refused with the reason, status 127."""
        tree = os.path.join(self.tmp, "checkout")
        os.makedirs(os.path.join(tree, "tools"))
        runner = os.path.join(tree, "tools", "vostel-sim")
        shutil.copy(RUNNER, runner)
        builds = [
            ("build", ""),
            ("build-asan", "VOSTEL_SANITIZE:BOOL=ON\n"),
            ("build-tsan", "CMAKE_CXX_FLAGS:STRING=-fsanitize=thread -fno-omit-frame-pointer\n"),
            ("build-armhf", "CMAKE_TOOLCHAIN_FILE:FILEPATH=/src/cmake/armhf-toolchain.cmake\n"),
        ]
        now = time.time()
        for age, (name, cache) in enumerate(builds):
            lib = os.path.join(tree, name, "sim", "libvostelsim.so")
            os.makedirs(os.path.dirname(lib))
            shutil.copy(os.environ["VOSTEL_SIM_LIB"], lib)
            with open(os.path.join(tree, name, "CMakeCache.txt"), "w") as f:
                f.write("VOSTEL_SANITIZE:BOOL=OFF\n" + cache)
            os.utime(lib, (now - 100 + age, now - 100 + age))  # the plain build is the oldest
        env = shell_env()
        env.pop("VOSTEL_SIM_LIB", None)
        show = "import os; print(os.environ['LD_PRELOAD'].split()[0])"
        out, err, code = self.run_runner([runner, "--", sys.executable, "-c", show], env)
        self.assertEqual(code, 0, err)
        self.assertEqual(os.path.realpath(out.strip()),
                         os.path.join(os.path.realpath(tree), "build", "sim", "libvostelsim.so"))
        refused = [("not a library", os.path.join(ROOT, "README.md"), "no library for this machine"),
                   ("a program, not a library", "/bin/sh", "saw no board")]
        if TSAN_LIB:
            refused.append(("a sanitizer build's", TSAN_LIB, "sanitizer build"))
        for what, lib, reason in refused:
            env["VOSTEL_SIM_LIB"] = lib
            out, err, code = self.run_runner([runner, "--", "true"], env)
            self.assertEqual(code, 127, what)
            self.assertIn(lib, err, what)
            self.assertIn(reason, err, what)

    def air_at_a_deep_path(self):
        """Boards meet on an air whose path is 200 characters long, and none
        of them complains."""
        deep = self.tmp
        while len(deep) < 200:
            deep = os.path.join(deep, "d" * min(40, 199 - len(deep)))
        self.assertEqual(len(deep), 200)
        os.environ["VOSTEL_AIR"] = deep
        vboard.reset()
        peer = CPeer(deep)
        try:
            self.bring_up()
            configure_module()
            self.assertEqual(peer.call("listen"), "listening")
            Vostel.send_packet(bytearray(b"down a deep path"))
            self.assertEqual(peer.call("receive 5000"), "got %s %d" % (hexof(b"down a deep path"), LINK_RSSI))
            self.assertEqual(peer.stderr(), "")
        finally:
            peer.close()
        self.assertEqual(len([n for n in os.listdir(deep) if n.endswith(".sock")]), 1, os.listdir(deep))

    def descriptor_closed_behind_the_boards_back(self):
        """A C program opens a board file, closes it with the raw system
        call, opens a real file (the same number) and reads that file."""
        real = os.path.join(self.tmp, "real.txt")
        with open(real, "w") as f:
            f.write("a real file")
        out, err, code = self.run_runner([RUNNER, "--", PEER_C, "stale-fd", real], shell_env())
        self.assertEqual((code, out.strip()), (0, "fd reused, read 11: a real file"), err)

    def active_low_as_gpio_libraries_open_it(self):
        """active_low opens read-write and inverts value while it is 1."""
        line = 22
        with open("/sys/class/gpio/export", "w") as f:
            f.write(str(line))
        base = "/sys/class/gpio/gpio%d/" % line
        with open(base + "active_low", "r+") as f:
            self.assertEqual(f.read(), "0\n")
            f.seek(0)
            f.write("1")
        with open(base + "direction", "w") as f:
            f.write("out")
        with open(base + "value", "w") as f:
            f.write("1")
        self.assertEqual(vboard.line_level(line), 0)
        with open(base + "value") as f:
            self.assertEqual(f.read(), "1\n")

    def another_driver_on_chip_select_ce0(self):
        """The C program, NSS on CE0, and this module, NSS on GPIO 25,
        exchange packets in both directions."""
        peer = CPeer(os.environ["VOSTEL_AIR"])
        try:
            self.bring_up()
            configure_module()
            self.assertEqual(peer.call("listen"), "listening")
            Vostel.send_packet(bytearray(b"from the module"))
            self.assertEqual(peer.call("receive 5000"), "got %s %d" % (hexof(b"from the module"), LINK_RSSI))
            Vostel.receive()
            self.assertEqual(peer.call("send " + hexof(b"from C")), "sent")
            deadline = time.time() + 5
            while not Vostel.packet_available() and time.time() < deadline:
                time.sleep(0.002)
            self.assertEqual(Vostel.receive_packet(), bytearray(b"from C"))
        finally:
            peer.close()

    def live_registers(self):
        """RegRssiValue shows the noise floor on a quiet air and the signal
        while a packet is on air; RegRssiWideband's low bits vary."""
        peer = CPeer(os.environ["VOSTEL_AIR"])
        try:
            self.bring_up()
            configure_module()
            self.assertEqual(peer.call("listen"), "listening")
            quiet = int(peer.call("rssi").split()[1])
            self.assertTrue(-125 < quiet < -100, quiet)
            sender = threading.Thread(target=Vostel.send_packet, args=(bytearray(255),))  # 400 ms on air
            sender.start()
            loudest = quiet
            deadline = time.time() + 10
            while sender.is_alive() and loudest != LINK_RSSI and time.time() < deadline:
                loudest = max(loudest, int(peer.call("rssi").split()[1]))
            sender.join()
            self.assertEqual(loudest, LINK_RSSI)
            self.assertEqual(peer.call("receive 5000").split()[0], "got")
            self.assertTrue(-125 < int(peer.call("rssi").split()[1]) < -100)
            Vostel.receive()
            lsbs = set(vboard.peek(0x2C) & 1 for _ in range(64))
            self.assertEqual(lsbs, set([0, 1]))
        finally:
            peer.close()

    ROWS = [
        ("1 runner: the plain build", runner_takes_the_plain_build),
        ("2 air at a 200-character path", air_at_a_deep_path),
        ("3 descriptor closed behind the board's back", descriptor_closed_behind_the_boards_back),
        ("4 active_low", active_low_as_gpio_libraries_open_it),
        ("5 chip select on CE0, another driver", another_driver_on_chip_select_ce0),
        ("6 RegRssiValue and RegRssiWideband", live_registers),
    ]

    def run_runner(self, args, env):
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                universal_newlines=True)
        out, err = proc.communicate()
        return out, err, proc.returncode

    def test_every_row(self):
        failed = []
        for name, row in self.ROWS:
            try:
                row(self)
            except Exception as e:  # every row runs; all failures are reported
                failed.append("%s: %s: %s" % (name, type(e).__name__, e))
            finally:
                Vostel.close()
                if self.old_air is not None:
                    os.environ["VOSTEL_AIR"] = self.old_air
                vtest.RadioTest.setUp(self)
        self.assertEqual(failed, [], "\n".join(failed))


if __name__ == "__main__":
    unittest.main()
