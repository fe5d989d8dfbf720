"""Debian's GPIO clients run unchanged on the virtual board.

One row per client: the gpiod tools (gpiodetect, gpioinfo, gpioget,
gpioset, gpiomon; libgpiod 1.6, which speaks uAPI v1 of the GPIO character
device), and python3-libgpiod 1.6 under Debian's python3 driving an SX127x
(tests/python/peer_libgpiod.py: RESET as an output, DIO0 for rising edges)
that exchanges packets with this module's examples. Each client runs under
the runner on a board of its own, with this suite's kernel setup (base,
label, with or without legacy sysfs GPIO).
"""
import binascii
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

from test_any_program import CPeer, LINK_RSSI, RUNNER, row_test, shell_env

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(ROOT, "examples")
PEER_LIBGPIOD = os.path.join(HERE, "peer_libgpiod.py")
DEBIAN_PYTHON = "/usr/bin/python3"  # where Debian's python3-libgpiod lives
PACKETS = 20


def on_path(name):
    return any(os.access(os.path.join(d, name), os.X_OK) for d in os.environ.get("PATH", "").split(os.pathsep) if d)


_debian_python = []


def debian_python_has_libgpiod():
    if not _debian_python:
        ok = os.access(DEBIAN_PYTHON, os.X_OK) and subprocess.call(
            [DEBIAN_PYTHON, "-c", "import gpiod, spidev"], env=shell_env(),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT) == 0
        _debian_python.append(ok)
    return _debian_python[0]


def client_env(**settings):
    """A shell's environment with this suite's GPIO setup of the board."""
    env = shell_env()
    for name, value in os.environ.items():
        if name.startswith("VOSTEL_SIM_GPIO_"):
            env[name] = value
    env.update(settings)
    return env


def header_chip():
    """The header chip's label and line count, as the board's settings give them."""
    label = os.environ.get("VOSTEL_SIM_GPIO_LABEL", "pinctrl-bcm2835")
    return label, 58 if label == "pinctrl-bcm2711" else 54


def hexof(data):
    return binascii.hexlify(bytearray(data)).decode("ascii")


class Client(object):
    """A program under the runner; output collected; killed after 60 s."""

    def __init__(self, args, env, air=None):
        board = ["--air", air] if air else []
        self.proc = subprocess.Popen([RUNNER] + board + ["--"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, universal_newlines=True)
        self.watchdog = threading.Timer(60, self.kill)
        self.watchdog.start()

    def kill(self):
        try:
            self.proc.kill()
        except OSError:
            pass

    def finish(self):
        out, err = self.proc.communicate()
        self.watchdog.cancel()
        return self.proc.returncode, out, err


def run(args, **settings):
    return Client(args, client_env(**settings)).finish()


def board_of_this_machine():
    """Debian's programs can load this build's board library: it is neither
    another machine's (a cross build under an emulator) nor a sanitizer
    build's, whose runtime would check Debian's code along with the board."""
    preloaded = os.environ.get("LD_PRELOAD", "").split()
    return not os.environ.get("VOSTEL_TEST_EMULATOR") and not any(
        "san.so" in os.path.basename(p) for p in preloaded)


NEEDS_HOST_BOARD = ("this build's board library is another machine's or a sanitizer build's; the plain "
                    "build's suites run Debian's programs", board_of_this_machine)
NEEDS_GPIOD = ("Debian's gpiod tools are not installed (package gpiod)", lambda: on_path("gpioinfo"))
NEEDS_LIBGPIOD = ("Debian's python3 with python3-libgpiod and python3-spidev is not installed",
                  debian_python_has_libgpiod)


class DebiansGpioClientsRunOnTheBoard(unittest.TestCase):
    """One test per row of ROWS, at the end of the class."""

    def gpiodetect(self):
        """gpiodetect finds the chips through /dev and the gpio bus."""
        label, lines = header_chip()
        code, out, err = run(["gpiodetect"], VOSTEL_SIM_GPIO_CHIPS="raspberrypi-exp-gpio:504:8")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "gpiochip0 [%s] (%d lines)\ngpiochip1 [raspberrypi-exp-gpio] (8 lines)\n"
                         % (label, lines))

    def gpioinfo(self):
        """gpioinfo shows every line of the chip by its v1 line info."""
        label, lines = header_chip()
        code, out, err = run(["gpioinfo", "gpiochip0"])
        self.assertEqual((code, err), (0, ""))
        rows = out.splitlines()
        self.assertEqual(rows[0], "gpiochip0 - %d lines:" % lines)
        self.assertEqual(len(rows), lines + 1)
        for offset in (4, 17, 25):
            self.assertTrue(re.match(r'\s+line\s+%d:\s+"GPIO%d"\s+unused\s+input\s+active-high\s*$'
                                     % (offset, offset), rows[offset + 1]), rows[offset + 1])

    def gpioget(self):
        """gpioget reads the levels through a v1 handle: RESET and NSS float
        high on the radio's pull-ups, DIO0 is low; active-low inverts."""
        code, out, err = run(["gpioget", "gpiochip0", "17", "25", "4"])
        self.assertEqual((code, out, err), (0, "1 1 0\n", ""))
        code, out, err = run(["gpioget", "--active-low", "gpiochip0", "25", "4"])
        self.assertEqual((code, out, err), (0, "0 1\n", ""))

    def gpioset(self):
        """gpioset drives lines through a v1 handle; a line named twice is
        busy and an offset past the chip is refused, as the kernel says."""
        code, out, err = run(["gpioset", "gpiochip0", "22=1", "17=0"])
        self.assertEqual((code, out, err), (0, "", ""))
        code, out, err = run(["gpioset", "gpiochip0", "22=1", "22=0"])
        self.assertEqual(code, 1)
        self.assertIn("Device or resource busy", err)
        code, out, err = run(["gpioset", "gpiochip0", "%d=1" % header_chip()[1]])
        self.assertEqual(code, 1)
        self.assertIn("Invalid argument", err)

    def gpiomon(self):
        """gpiomon requests edge events and waits for them (ppoll with its
        signal descriptor) until SIGINT ends it cleanly."""
        client = Client(["gpiomon", "--rising-edge", "gpiochip0", "22"], client_env())
        deadline = time.time() + 1.0
        while client.proc.poll() is None and time.time() < deadline:
            time.sleep(0.02)
        still_waiting = client.proc.poll() is None
        if still_waiting:
            client.proc.send_signal(signal.SIGINT)
        code, out, err = client.finish()
        self.assertTrue(still_waiting, "gpiomon ended early: %s" % err)
        self.assertEqual((code, out, err), (0, "", ""))

    def libgpiod_and_the_examples(self):
        """python3-libgpiod requests RESET as an output and DIO0 for rising
        edges: 20 packets from this module's sender reach it, and 20 of its
        packets reach this module's receiver, all intact."""
        air = os.environ["VOSTEL_AIR"]
        module_env = dict(os.environ)
        module_env.pop("LD_PRELOAD", None)
        peer = CPeer(air, [DEBIAN_PYTHON, PEER_LIBGPIOD], client_env())
        try:
            self.assertEqual(peer.call("listen"), "listening")
            sender = Client([sys.executable, os.path.join(EXAMPLES, "sender.py"),
                             "--count", str(PACKETS), "--interval", "0.1"], module_env, air)
            heard = [peer.call("receive 10000") for _ in range(PACKETS)]
            code, out, err = sender.finish()
            self.assertEqual(code, 0, err)
            self.assertEqual(heard, ["got %s %d" % (hexof(("hello #%d" % n).encode("ascii")), LINK_RSSI)
                                     for n in range(1, PACKETS + 1)])

            receiver = Client([sys.executable, os.path.join(EXAMPLES, "receiver_wait.py"),
                               "--count", str(PACKETS), "--timeout", "10"], module_env, air)
            first = receiver.proc.stdout.readline()
            self.assertTrue(first.startswith("receiver_wait: listening"), first)
            for n in range(1, PACKETS + 1):
                time.sleep(0.1)  # as the sender paces them: the receiver takes each before the next
                self.assertEqual(peer.call("send " + hexof(("libgpiod #%d" % n).encode("ascii"))), "sent")
            code, out, err = receiver.finish()
            self.assertEqual(code, 0, out + err)
            got = [re.sub(r", RSSI .*", "", row) for row in out.splitlines()]
            self.assertEqual(got, ['#%d: "libgpiod #%d" (%d bytes)' % (n, n, len("libgpiod #%d" % n))
                                   for n in range(1, PACKETS + 1)])
        finally:
            peer.close()

    ROWS = [
        ("gpiodetect_lists_the_chips", gpiodetect, [NEEDS_HOST_BOARD, NEEDS_GPIOD]),
        ("gpioinfo_shows_each_line", gpioinfo, [NEEDS_HOST_BOARD, NEEDS_GPIOD]),
        ("gpioget_reads_levels_and_active_low", gpioget, [NEEDS_HOST_BOARD, NEEDS_GPIOD]),
        ("gpioset_drives_lines_and_is_refused_as_by_the_kernel", gpioset, [NEEDS_HOST_BOARD, NEEDS_GPIOD]),
        ("gpiomon_waits_for_edges_until_interrupted", gpiomon, [NEEDS_HOST_BOARD, NEEDS_GPIOD]),
        ("python3_libgpiod_exchanges_20_packets_each_way_with_the_examples", libgpiod_and_the_examples,
         [NEEDS_HOST_BOARD, NEEDS_LIBGPIOD]),
    ]


for number, (name, row, needs) in enumerate(DebiansGpioClientsRunOnTheBoard.ROWS, 1):
    setattr(DebiansGpioClientsRunOnTheBoard, "test_%d_%s" % (number, name), row_test(row, needs))


if __name__ == "__main__":
    unittest.main()
