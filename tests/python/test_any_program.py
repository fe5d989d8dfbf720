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
    runtimes, which every process there carries, stay. The C program is
    written for a kernel with legacy sysfs GPIO numbering the header from 0
    (it exports GPIO 17 and 4): its board is such a kernel's, whichever GPIO
    setup this suite's board plays."""
    env = dict(os.environ)
    kept = [p for p in env.get("LD_PRELOAD", "").split() if "san.so" in os.path.basename(p)]
    env.pop("LD_PRELOAD", None)
    if kept:
        env["LD_PRELOAD"] = " ".join(kept)
    for name in list(env):
        if name.startswith("VOSTEL_SIM_GPIO_"):
            del env[name]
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
    """tests/peer_c/peer.c under the runner, wired with NSS on CE0; or
    another program that speaks its commands."""

    def __init__(self, air, program=None, env=None):
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([RUNNER, "--nss", "ce0", "--air", air, "--"] + (program or [PEER_C]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                     env=env or shell_env(), universal_newlines=True)
        self.watchdog = threading.Timer(60, self.kill)
        self.watchdog.start()
        ready = self.read()
        if ready != "ready":
            self.close()
            raise AssertionError("the peer did not come up: %r %s" % (ready, self.stderr()))

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the peer ended unexpectedly: %s" % self.stderr())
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


def copy_as_another_machines(src, dst):
    """A copy of a library whose ELF header says ARM (e_machine 40): what a
    cross build leaves in build-armhf."""
    shutil.copy(src, dst)
    with open(dst, "r+b") as f:
        f.seek(18)
        f.write(b"\x28\x00")


# What a row needs that a build may lack: the C program (a cross build makes
# an ARM one, which no host shell can start), and a plain board library for
# this machine with the ThreadSanitizer stand-in (a sanitizer build has
# neither).
NEEDS_PEER = ("the C program is not built for this machine here (VOSTEL_TEST_PEER_C)", lambda: PEER_C)
NEEDS_PLAIN = ("this build's board library is no plain one for this machine (VOSTEL_TEST_TSAN_LIB)",
               lambda: TSAN_LIB and not os.environ.get("VOSTEL_TEST_EMULATOR"))
NEEDS_SYSFS = ("this board has no legacy sysfs GPIO (export, active_low)", vboard.legacy_sysfs)


class AnyProgramRunsOnTheBoard(vtest.RadioTest):
    """One test per row of ROWS, at the end of the class."""

    def setUp(self):
        vtest.RadioTest.setUp(self)
        self.tmp = tempfile.mkdtemp(prefix="vostel-any-")
        self.old_air = os.environ.get("VOSTEL_AIR")
        self.addCleanup(self.restore)

    def restore(self):
        Vostel.close()
        if self.old_air is None:
            os.environ.pop("VOSTEL_AIR", None)
        else:
            os.environ["VOSTEL_AIR"] = self.old_air
        vboard.reset()
        forget_modem_state()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_runner(self, args, env):
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                universal_newlines=True)
        out, err = proc.communicate()
        return out, err, proc.returncode

    # ---- the rows --------------------------------------------------------

    def runner_takes_the_plain_build(self):
        """The tree as tools/test leaves it: the plain build is the oldest;
        the sanitizer and cross builds, and a build without a cache whose
        library needs the ThreadSanitizer runtime, are newer. The runner
        takes the plain build for this machine; a library that cannot serve
        is refused with the reason, status 127."""
        tree = os.path.join(self.tmp, "checkout")
        os.makedirs(os.path.join(tree, "tools"))
        runner = os.path.join(tree, "tools", "vostel-sim")
        shutil.copy(RUNNER, runner)
        plain = os.environ["VOSTEL_SIM_LIB"]
        builds = [  # oldest first: (directory, its CMakeCache.txt or None, how its library is made)
            ("build", "VOSTEL_SANITIZE:BOOL=OFF\n", shutil.copy),
            ("build-asan", "VOSTEL_SANITIZE:BOOL=ON\n", shutil.copy),
            ("build-tsan", "VOSTEL_SANITIZE:BOOL=OFF\n"
             "CMAKE_CXX_FLAGS:STRING=-fsanitize=thread -fno-omit-frame-pointer\n",
             lambda src, dst: shutil.copy(TSAN_LIB, dst)),
            ("build-armhf", "CMAKE_TOOLCHAIN_FILE:FILEPATH=%s/cmake/cross-toolchain.cmake\n" % ROOT,
             copy_as_another_machines),
            ("build-old", None, lambda src, dst: shutil.copy(TSAN_LIB, dst)),
        ]
        now = time.time()
        for age, (name, cache, make) in enumerate(builds):
            lib = os.path.join(tree, name, "sim", "libvostelsim.so")
            os.makedirs(os.path.dirname(lib))
            make(plain, lib)
            if cache is not None:
                with open(os.path.join(tree, name, "CMakeCache.txt"), "w") as f:
                    f.write(cache)
            os.utime(lib, (now - 100 + age, now - 100 + age))
        env = shell_env()
        env.pop("VOSTEL_SIM_LIB", None)
        show = "import os; print(os.environ['LD_PRELOAD'].split()[0])"
        out, err, code = self.run_runner([runner, "--", sys.executable, "-c", show], env)
        self.assertEqual(code, 0, err)
        self.assertEqual(os.path.realpath(out.strip()),
                         os.path.join(os.path.realpath(tree), "build", "sim", "libvostelsim.so"))
        self.assertEqual(err, "")

        armhf = os.path.join(tree, "build-armhf", "sim", "libvostelsim.so")
        refused = [
            ("not a library", os.path.join(ROOT, "README.md"), "no ELF shared library"),
            ("a program, not a library", "/bin/sh", "saw no board"),
            ("a sanitizer build's", TSAN_LIB, "needs libtsan.so"),
            ("another machine's, for a program of this one", armhf, "another machine's library"),
        ]
        for what, lib, reason in refused:
            env["VOSTEL_SIM_LIB"] = lib
            out, err, code = self.run_runner([runner, "--", sys.executable, "-c", "print('ran')"], env)
            self.assertEqual((code, out), (127, ""), what)
            self.assertIn(lib, err, what)
            self.assertIn(reason, err, what)

    def air_at_a_deep_path(self):
        """Two radios, the module and the C program, meet on an air whose
        path is 200 characters long, and neither complains."""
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
            Vostel.receive()
            self.assertEqual(peer.call("send " + hexof(b"and back")), "sent")
            self.assertEqual(self.wait_for_packet(), bytearray(b"and back"))
            self.assertEqual(peer.stderr(), "")
        finally:
            peer.close()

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
        line = vboard.header(22)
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
            self.assertEqual(self.wait_for_packet(), bytearray(b"from C"))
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

    def low_data_rate_optimize_at_sf12(self):
        """At SF12 on 125 kHz a symbol lasts 32.8 ms: the module turns
        LowDataRateOptimize on by itself, and hears a driver that does the
        same, both ways; a driver that leaves it off is not heard, nor hears
        the module."""
        peer = CPeer(os.environ["VOSTEL_AIR"])
        try:
            self.bring_up()
            configure_module()
            Vostel.set_spreading_factor(12)
            self.assertEqual(vboard.peek(0x26) & 0x08, 0x08, "RegModemConfig3 without the optimisation")
            for ldro, heard in ((1, True), (0, False)):
                self.assertEqual(peer.call("modem 12 7 %d" % ldro), "modem")
                data = bytearray(b"sf12-%d" % ldro)
                self.assertEqual(peer.call("listen"), "listening")
                Vostel.send_packet(data)  # 1.0 s on air
                got = peer.call("receive 3000").split()
                self.assertEqual(got[:2] == ["got", hexof(data)], heard, "peer with LDRO %d: %r" % (ldro, got))
                Vostel.receive()
                self.assertEqual(peer.call("send " + hexof(data[::-1])), "sent")
                back = self.wait_for_packet(2)
                self.assertEqual(back == data[::-1], heard, "module from a peer with LDRO %d: %r" % (ldro, back))
        finally:
            peer.close()

    def wait_for_packet(self, seconds=5):
        deadline = time.time() + seconds
        while not Vostel.packet_available() and time.time() < deadline:
            time.sleep(0.002)
        return Vostel.receive_packet()

    # The table: one row per way a program or a checkout differed from the
    # module's own.
    ROWS = [
        ("runner_takes_the_plain_build_and_refuses_what_cannot_serve", runner_takes_the_plain_build, [NEEDS_PLAIN]),
        ("two_radios_meet_on_an_air_at_a_200_character_path", air_at_a_deep_path, [NEEDS_PEER]),
        ("a_descriptor_closed_with_the_raw_system_call_is_the_kernels_again",
         descriptor_closed_behind_the_boards_back, [NEEDS_PEER]),
        ("active_low_opens_read_write_and_inverts", active_low_as_gpio_libraries_open_it, [NEEDS_SYSFS]),
        ("another_driver_with_nss_on_ce0_exchanges_packets_both_ways", another_driver_on_chip_select_ce0,
         [NEEDS_PEER]),
        ("rssi_value_follows_the_channel_and_wideband_rssi_varies", live_registers, [NEEDS_PEER]),
        ("low_data_rate_optimize_at_sf12_as_the_datasheet_has_it", low_data_rate_optimize_at_sf12, [NEEDS_PEER]),
    ]


def row_test(row, needs):
    def test(self):
        for reason, present in needs:
            if not present():
                self.skipTest(reason)
        row(self)
    test.__doc__ = row.__doc__
    return test


for number, (name, row, needs) in enumerate(AnyProgramRunsOnTheBoard.ROWS, 1):
    setattr(AnyProgramRunsOnTheBoard, "test_%d_%s" % (number, name), row_test(row, needs))


if __name__ == "__main__":
    unittest.main()
