#!/usr/bin/env python3
"""Runs every example once on the virtual board, under each interpreter.

    tools/run-examples [--python PY]... [--build-dir DIR] [PAIRING...]

(tools/run-examples runs this file, tests/examples/run_examples.py.)

PAIRING is one of (without any, all of them):
  help       each example's --help
  failure    an example whose init() fails (a missing SPI device, kernel
             numbers on a kernel without legacy sysfs GPIO, no header chip):
             one line naming the cause; an example without the module; and
             on this machine without any board (where it has no spidev), the
             virtual-board command it prints, run as printed
  arguments  command lines with values that no radio can use, or one GPIO
             line named for two of the radio's pins: each must be refused in
             one line with status 2
  banner     the settings an example prints: those the radio uses
  callback   receiver_callback.py and sender.py
  wait       receiver_wait.py and sender.py
  back_to_back
             receiver_wait.py and sender.py sending without a gap: the
             receiver re-arms while the next packet's preamble is on air,
             and must still receive every packet
  ping_pong  ping_pong.py --role pong and --role ping
  wiring     receiver_callback.py and sender.py on a board wired to other
             lines: spidev0.1, and a header chip at base 512 whose lines
             the examples name by kernel number (537, 529, 516)
  base       the examples' default wiring on the kernels that number the
             header chip from 512 (Pi 4, receiver_callback.py) and from
             571 (Pi 5, receiver_wait.py), with sender.py
  no_legacy  callback, wait and ping_pong again, unchanged, on a kernel
             without legacy sysfs GPIO: the character device only
  readme     the Python programs of README.md, each receiving one with the
             sending one (Python 3 only)

base and no_legacy run under the first and the last interpreter only.

The interpreters run side by side. Each pairing runs in its own processes on
a fresh air (VOSTEL_AIR, a new temporary directory), the receiving side
first; a line says how each pairing ended as it ends, and the output of a
pairing that failed is printed at the end. Time limits end a hung run.

The module and the board library come from the build directory (--build-dir,
else VOSTEL_BUILD_DIR, else build); whatever is missing there is built
first; an interpreter the build was not made for is added to those it has.
PY is an interpreter to run the examples with; without --python, every
interpreter the build has a module for (its vostel-build.txt names them), or
when there is none, the one running this script.

Exit status 0 when every run passed, 1 when one failed, 2 when they could
not run (an interpreter that cannot run, a build that failed).
"""

import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import vostel_build  # noqa: E402 (the tools' knowledge of a build, found above)
from vostel_build import BuildError, board_library, version_of  # noqa: E402

EXAMPLES = os.path.join(ROOT, "examples")
SIM = os.path.join(ROOT, "tools", "vostel-sim")

READY_S = 20     # until the receiving side says it listens
RUN_S = 60       # for a whole pairing
ARM_S = 0.5      # after that, for its receive mode to be entered
START_S = 1.5    # for a receiving side that does not say when it listens
PACKETS = 3
# Back to back, at a time scale that gives a receiver re-arming between
# packets some 30 ms of preamble to catch, five times what real time gives,
# for a loaded machine; more would outlast the driver's bound on a
# transmission, which knows nothing of the scale.
BACK_TO_BACK_PACKETS = 5
BACK_TO_BACK_BOARD = ["--time-scale", "5"]
# How the virtual link is heard on the receiving side: the examples must
# print these figures back.
LINK_RSSI = -72
LINK_SNR = 6.5


class Child(object):
    """One example under vostel-sim, its output collected line by line."""

    def __init__(self, py, build, air, script, args, link=()):
        env = dict(os.environ)
        env.pop("PYTHONHOME", None)
        env["PYTHONPATH"] = module_dir(build, py)
        env["VOSTEL_SIM_LIB"] = board_library(build)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        cmd = [SIM, "--air", air] + list(link) + ["--", py, "-u", os.path.join(EXAMPLES, script)] + args
        self.name = os.path.basename(script)
        if script == "ping_pong.py":
            self.name += " " + " ".join(args[:2])
        self.lines = []
        self.changed = threading.Condition()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, cwd=tempfile.gettempdir(),
                                     start_new_session=True, universal_newlines=True)
        self.reader = threading.Thread(target=self._read)
        self.reader.daemon = True
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for_line(self, pattern, seconds):
        end = time.time() + seconds
        with self.changed:
            while True:
                if any(re.search(pattern, l) for l in self.lines):
                    return True
                left = end - time.time()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return False
                self.changed.wait(min(left, 0.5))

    def finish(self, deadline):
        """Exit status, or None when it had to be killed at the deadline."""
        try:
            code = self.proc.wait(max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            self.kill()
            code = None
        self.reader.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()

    def output(self):
        with self.changed:
            return list(self.lines)


def module_dir(build, py):
    return vostel_build.module_dir(build, version_of(py))


def ensure_built(build, pythons):
    """Builds the board library and the modules that are missing. An
    interpreter the build was not configured for is added to the ones it
    has, never put in their place."""
    missing = [py for py in pythons if not vostel_build.has_module(build, version_of(py))]
    if os.path.exists(board_library(build)) and not missing:
        return
    configured = [p for _, p in vostel_build.interpreters(build)] if os.path.exists(
        os.path.join(build, "CMakeCache.txt")) else []
    known = set(version_of(p) for p in configured)
    added = [py for py in missing if version_of(py) not in known]
    if added or not configured:
        wanted = configured + [py for py in pythons if py not in configured]
        check_call(["cmake", "-S", ROOT, "-B", build, "-DVOSTEL_PYTHONS=" + ";".join(wanted)])
    cmd = ["cmake", "--build", build, "-j", str(os.cpu_count() or 2), "--target", "vostelsim"]
    for py in missing:
        cmd += ["--target", "Vostel_py" + version_of(py).replace(".", "")]
    check_call(cmd)


def check_call(cmd):
    """A build step; its output goes to stderr, a failure is one line at the end."""
    if subprocess.call(cmd, stdout=sys.stderr) != 0:
        raise BuildError("the build failed: %s" % " ".join(cmd))


# ---- the pairings: each returns a list of problems, empty when it passed ----

def radio_figures_ok(line):
    m = re.search(r"RSSI (-?\d+) dBm, SNR (-?[\d.]+) dB", line)
    return bool(m) and abs(int(m.group(1)) - LINK_RSSI) <= 1 and abs(float(m.group(2)) - LINK_SNR) <= 0.25


def pair(py, build, receiver, receiver_args, sender, sender_args, ready, board=()):
    """Starts the receiving side, then the sending side, on one fresh air.
    ready: what the receiving side prints once it listens, or None when it
    says nothing: then it gets a moment to start. board: vostel-sim options
    for both sides' boards."""
    air = tempfile.mkdtemp(prefix="vostel-air-")
    link = ["--rssi", str(LINK_RSSI), "--snr", str(LINK_SNR)] + list(board)
    children = []
    try:
        rx = Child(py, build, air, receiver, receiver_args, link)
        children.append(rx)
        if ready is None:
            time.sleep(START_S)
        elif not rx.wait_for_line(ready, READY_S):
            rx.kill()
            return ["%s did not start listening" % rx.name], children
        time.sleep(ARM_S)
        tx = Child(py, build, air, sender, sender_args, link)
        children.append(tx)
        deadline = time.time() + RUN_S
        problems = []
        for c in (tx, rx):
            code = c.finish(deadline)
            if code is None:
                problems.append("%s did not end within %d s" % (c.name, RUN_S))
            elif code != 0:
                problems.append("%s exited with status %d" % (c.name, code))
        return problems, children
    finally:
        for c in children:
            c.kill()
        shutil.rmtree(air, ignore_errors=True)


# Raspberry Pi OS kernels from 6.6 on: the header chip numbered from 512
# (Pi 0 to 4) or 571 (Pi 5).
PI4_BOARD = ["--gpio-base", "512", "--gpio-label", "pinctrl-bcm2711"]
PI5_BOARD = ["--gpio-base", "571", "--gpio-label", "pinctrl-rp1", "--gpio-chips", "pinctrl-bcm2712:512:32"]
# A board at base 512 whose radio sits on the second spidev device (header
# pins 25, 17 and 4 as ever): the examples reach it through their wiring
# options alone, naming the lines by kernel number, as programs written
# for such a kernel do.
MOVED_BOARD = ["--spidev", "/dev/spidev0.1"] + PI4_BOARD
MOVED_WIRING = ["--spi-device", "/dev/spidev0.1", "--cs-pin", "537", "--rst-pin", "529", "--irq-pin", "516"]
# A kernel without legacy sysfs GPIO: only /dev/gpiochipN.
NO_LEGACY_BOARD = ["--no-legacy-sysfs"]


def receiver_pairing(receiver, board=(), wiring=(), packets=PACKETS, interval="0.5"):
    def run(py, build, board=board):
        problems, children = pair(
            py, build, receiver, ["--count", str(packets), "--timeout", "20"] + list(wiring),
            "sender.py", ["--count", str(packets), "--interval", interval] + list(wiring), r"listening",
            board)
        if not problems:
            out = children[0].output()
            for n in range(1, packets + 1):
                hits = [l for l in out if '"hello #%d"' % n in l]
                if not hits:
                    problems.append("%s did not print hello #%d" % (receiver, n))
                elif not radio_figures_ok(hits[0]):
                    problems.append("%s printed other RSSI/SNR than the link's %d dBm/%g dB: %s"
                                    % (receiver, LINK_RSSI, LINK_SNR, hits[0]))
        return problems, children
    return run


def ping_pong(py, build, board=()):
    problems, children = pair(
        py, build, "ping_pong.py", ["--role", "pong", "--count", str(PACKETS), "--timeout", "20"],
        "ping_pong.py", ["--role", "ping", "--count", str(PACKETS), "--interval", "0.3", "--timeout", "5"],
        r"^pong: ", board)
    if not problems:
        pong_out, ping_out = children[0].output(), children[1].output()
        if "%d of %d pings answered" % (PACKETS, PACKETS) not in ping_out:
            problems.append("ping did not report every ping answered")
        answers = [l for l in ping_out if l.startswith("answer after")]
        pings = [l for l in pong_out if l.startswith('received: "ping')]
        for what, lines in (("answers printed by ping", answers), ("pings printed by pong", pings)):
            if len(lines) != PACKETS or not all(radio_figures_ok(l) for l in lines):
                problems.append("%s: expected %d with RSSI %d dBm and SNR %g dB" % (what, PACKETS, LINK_RSSI, LINK_SNR))
    return problems, children


def on_boards(*runs):
    """Several pairings as one: each (board options, run), in turn."""
    def run(py, build):
        problems, children = [], []
        for board, pairing in runs:
            found, shown = pairing(py, build, board)
            problems += ["%s: %s" % (" ".join(board), p) for p in found]
            children += shown
        return problems, children
    return run


def help_texts(py, build):
    problems = []
    for script in ("sender.py", "receiver_callback.py", "receiver_wait.py", "ping_pong.py"):
        p = subprocess.run([py, os.path.join(EXAMPLES, script), "--help"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, universal_newlines=True, timeout=RUN_S)
        for option in ("--frequency", "--sf", "--bandwidth", "--spi-device", "--cs-pin", "--rst-pin", "--irq-pin"):
            if p.returncode != 0 or option not in p.stdout:
                problems.append("%s --help: status %d, %s missing" % (script, p.returncode, option))
                break
    return problems, []


def shell_env():
    """The environment of a command typed in a shell: no board preloaded, no
    module path, no board library or air named."""
    env = dict(os.environ)
    for name in ("PYTHONHOME", "PYTHONPATH", "LD_PRELOAD", "VOSTEL_SIM_LIB", "VOSTEL_AIR"):
        env.pop(name, None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def without_board(py, build, script, args, module=True, cwd=None):
    """Runs an example straight on this machine, no board preloaded, with
    the module on its path unless `module` is false: (status, stdout,
    stderr)."""
    env = shell_env()
    if module:
        env["PYTHONPATH"] = module_dir(build, py)
    p = subprocess.run([py, os.path.join(EXAMPLES, script)] + args, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                       cwd=cwd or tempfile.gettempdir(), universal_newlines=True, timeout=RUN_S)
    return p.returncode, p.stdout, p.stderr


def one_line_status_1(what, code, err, *wanted):
    """The problems with a failure's report: status 1, one line on stderr
    holding each of `wanted`, no traceback."""
    lines = err.splitlines()
    missing = [w for w in wanted if w not in err]
    if code != 1 or len(lines) != 1 or missing or "Traceback" in err:
        return ["%s: status %s, expected 1 and one line with %s: %r" % (what, code, " and ".join(
            repr(w) for w in wanted), err)]
    return []


# What the board's examples say when init() fails on it, each in one line
# naming the cause: (vostel-sim options, example arguments, what it names).
INIT_FAILURES = [
    ([], ["--spi-device", "/dev/spidev7.7"], ["/dev/spidev7.7 is missing", "/dev/spidev0.0"]),
    ([], ["--cs-pin", "537", "--rst-pin", "529", "--irq-pin", "516"],
     ["GPIO 537 (chip select, --cs-pin) is on no GPIO chip", "give --cs-pin 25"]),
    (["--no-legacy-sysfs"], ["--cs-pin", "537", "--rst-pin", "529", "--irq-pin", "516"],
     ["GPIO 537 (chip select, --cs-pin) is no line of the header chip pinctrl-bcm2835",
      "no legacy sysfs GPIO", "give --cs-pin 25"]),
    (["--no-legacy-sysfs", "--gpio-label", "sunxi-pinctrl"], [],
     ["no GPIO chip here is a header chip the module knows", "/dev/gpiochip0 sunxi-pinctrl"]),
]


def failure(py, build):
    """A radio that cannot be brought up: one line naming the cause, status
    1, no traceback; likewise a Python without the module. On a machine
    without any SPI device the line names the virtual board, and the command
    it gives works as printed."""
    problems, shown = [], []
    for board, args, wanted in INIT_FAILURES:
        air = tempfile.mkdtemp(prefix="vostel-air-")
        try:
            c = Child(py, build, air, "sender.py", ["--count", "1"] + args, board)
            code = c.finish(time.time() + RUN_S)
        finally:
            shutil.rmtree(air, ignore_errors=True)
        shown.append(c)
        problems += one_line_status_1("sender.py %s on a board %s" % (" ".join(args), " ".join(board)),
                                      code, "\n".join(c.output()) + "\n", *wanted)
    # A transmission that never ends in time (the board's airtime stretched
    # far past the bound the driver works out from the settings).
    air = tempfile.mkdtemp(prefix="vostel-air-")
    try:
        c = Child(py, build, air, "sender.py", ["--count", "1"], ["--time-scale", "1000"])
        code = c.finish(time.time() + RUN_S)
    finally:
        shutil.rmtree(air, ignore_errors=True)
    shown.append(c)
    problems += one_line_status_1("sender.py whose transmission times out", code,
                                  "\n".join(l for l in c.output() if not l.startswith("sender: ")) + "\n",
                                  "send_packet failed: Transmission timed out")
    # Without the module: the one hint there is builds it for this very
    # interpreter (the tree's build keeps the others).
    code, out, err = without_board(py, build, "sender.py", ["--count", "1"], module=False)
    problems += one_line_status_1("sender.py without the module", code, err, "cannot import Vostel",
                                  "tools/run-examples --python ", " ping_pong", "README.md")
    if not glob.glob("/dev/spidev*"):
        # The virtual-board command it prints keeps the options it was
        # given, and works as printed.
        args = ["--count", "1", "--interval", "0", "--message", "hi there"]
        code, out, err = without_board(py, build, "sender.py", args, cwd=ROOT)
        problems += one_line_status_1("sender.py on a machine without spidev", code, err,
                                      "/dev/spidev0.0 is missing", "virtual board: tools/vostel-sim -- ")
        hint = err.rstrip().split("virtual board: ", 1)[-1]
        if not problems:
            problems += hint_as_printed(hint, 'sent "hi there #1"')
    return problems, shown


def hint_as_printed(hint, wanted):
    """Runs the command an example printed, as typed in a shell at the top
    of the tree: it must print `wanted`."""
    env = shell_env()
    air = tempfile.mkdtemp(prefix="vostel-air-")
    env["VOSTEL_AIR"] = air
    try:
        p = subprocess.run(shlex.split(hint), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, env=env, cwd=ROOT, universal_newlines=True,
                           timeout=RUN_S)
    finally:
        shutil.rmtree(air, ignore_errors=True)
    if p.returncode != 0 or wanted not in p.stdout:
        return ["the printed hint %r, run as printed: status %d: %s" % (hint, p.returncode, p.stdout)]
    return []


# Command lines that must be refused before the radio is touched: (example,
# arguments, what the one line must name).
REFUSED = [
    ("sender.py", ["--interval", "-1"], "--interval"),
    ("sender.py", ["--interval", "nan"], "--interval"),
    ("sender.py", ["--message", "x" * 300], "--message"),
    ("sender.py", ["--count", "3", "--message", "x" * 253], "--message"),
    ("sender.py", ["--cs-pin", "99999999999"], "--cs-pin"),
    ("sender.py", ["--irq-pin", "-4"], "--irq-pin"),
    ("sender.py", ["--spi-device", "/dev/" + "d" * 90], "--spi-device"),
    ("sender.py", ["--frequency", "2400000000"], "--frequency"),
    ("sender.py", ["--frequency", "5"], "137"),
    ("sender.py", ["--frequency", "-868100000"], "--frequency"),
    ("sender.py", ["--frequency", "300M"], "410"),
    ("sender.py", ["--frequency", "1021M"], "1020"),
    ("sender.py", ["--frequency", "1e999999999999M"], "--frequency"),
    ("sender.py", ["--frequency", "868.1"], "did you mean 868.1M?"),
    ("sender.py", ["--frequency", "5"], "868100000, 868100k or 868.1M"),
    ("sender.py", ["--frequency", "868 furlongs"], "Hz"),
    ("sender.py", ["--bandwidth", "0"], "--bandwidth"),
    ("sender.py", ["--bandwidth", "-125000"], "--bandwidth"),
    ("sender.py", ["--bandwidth", "2000000"], "500000"),
    ("sender.py", ["--sync-word", "0x1234"], "0xff"),
    ("sender.py", ["--sync-word", "twelve"], "--sync-word"),
    ("sender.py", ["--tx-power", "30"], "17"),
    ("sender.py", ["--tx-power", "1"], "--tx-power"),
    ("sender.py", ["--count", "-1"], "--count"),
    ("sender.py", ["--sf", "6"], "--sf"),
    ("receiver_wait.py", ["--timeout", "-2"], "--timeout"),
    ("receiver_wait.py", ["--timeout", "1e12"], "--timeout"),
    ("receiver_wait.py", ["--count", "-3"], "--count"),
    ("receiver_callback.py", ["--timeout", "inf"], "--timeout"),
    ("receiver_callback.py", ["--rst-pin", "2147483648"], "--rst-pin"),
    ("ping_pong.py", ["--role", "ping", "--timeout", "nan"], "--timeout"),
    ("ping_pong.py", ["--role", "ping", "--interval", "-0.5"], "--interval"),
    ("ping_pong.py", ["--role", "pong", "--count", "-1"], "--count"),
    ("ping_pong.py", [], "--role"),
    ("sender.py", ["--cs-pin", "17"], "--cs-pin and --rst-pin both name GPIO 17"),
    ("receiver_wait.py", ["--irq-pin", "25"], "--cs-pin and --irq-pin both name GPIO 25"),
    ("ping_pong.py", ["--role", "ping", "--rst-pin", "4"], "--rst-pin and --irq-pin both name GPIO 4"),
]


def arguments(py, build):
    """Each refused command line: status 2, one line on stderr naming what
    was wrong, nothing on stdout. No board is preloaded: had the line been
    taken, the example would fail to bring a radio up, with status 1."""
    problems = []
    for script, args, named in REFUSED:
        code, out, err = without_board(py, build, script, args)
        shown = "%s %s" % (script, " ".join(a if len(a) < 40 else a[:20] + "..." for a in args))
        lines = err.splitlines()
        if code != 2 or len(lines) != 1 or named not in err or out:
            problems.append("%s: status %s, expected 2 and one line naming %s; stdout %r, stderr %r"
                            % (shown, code, named, out, err))
    return problems, []


# What an example shows of its settings, which must be what the radio uses:
# (sender arguments, the line it prints first).
BANNERS = [
    ([], "sender: 868.100 MHz, SF7, 125 kHz, sync word 0x12, 17 dBm"),
    (["--bandwidth", "100000", "--frequency", "433050000"],
     "sender: 433.050 MHz, SF7, 125 kHz, sync word 0x12, 17 dBm"),
    (["--frequency", "868.1M", "--bandwidth", "100000", "--sync-word", "0x34"],
     "sender: 868.100 MHz, SF7, 125 kHz, sync word 0x34, 17 dBm"),
    (["--frequency", "433050k", "--bandwidth", "7.8k", "--sf", "12", "--tx-power", "2"],
     "sender: 433.050 MHz, SF12, 7.8 kHz, sync word 0x12, 2 dBm"),
    (["--frequency", "915 MHz", "--bandwidth", "300k", "--sync-word", "255"],
     "sender: 915.000 MHz, SF7, 500 kHz, sync word 0xff, 17 dBm"),
    (["--frequency", "137M", "--bandwidth", "1"], "sender: 137.000 MHz, SF7, 7.8 kHz, sync word 0x12, 17 dBm"),
    (["--frequency", "1.02G", "--bandwidth", "41.7kHz"],
     "sender: 1020.000 MHz, SF7, 41.7 kHz, sync word 0x12, 17 dBm"),
]


def banner(py, build):
    problems, shown = [], []
    for args, expected in BANNERS:
        air = tempfile.mkdtemp(prefix="vostel-air-")
        try:
            c = Child(py, build, air, "sender.py", ["--count", "1", "--interval", "0"] + args,
                      ["--time-scale", "0.001"])
            code = c.finish(time.time() + RUN_S)
        finally:
            shutil.rmtree(air, ignore_errors=True)
        shown.append(c)
        out = c.output()
        if code != 0 or not out or out[0] != expected:
            problems.append("sender.py %s: status %s, first line %r, expected %r"
                            % (" ".join(args), code, out[0] if out else None, expected))
    return problems, shown


README = os.path.join(ROOT, "README.md")


def readme_programs():
    """The README's Python blocks: (the sending ones, the receiving ones).
    A block that receives is a receiver, also when it sends first (the
    callback one sends, then listens for the answer)."""
    try:
        with open(README) as f:
            text = f.read()
    except IOError:
        return [], []
    blocks = re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)
    def receives(b):
        return "receive_packet" in b
    return ([b for b in blocks if "send_packet" in b and not receives(b)],
            [b for b in blocks if receives(b)])


def readme(py, build):
    """Each receiving program of the README with the sending one."""
    send, receive = readme_programs()
    if len(send) != 1 or not receive:
        return ["README.md: expected one sending and some receiving Python programs, found %d and %d"
                % (len(send), len(receive))], []
    scratch = tempfile.mkdtemp(prefix="vostel-readme-")
    problems, shown = [], []
    try:
        sender = os.path.join(scratch, "readme_send.py")
        with open(sender, "w") as f:
            f.write(send[0])
        for i, program in enumerate(receive):
            receiver = os.path.join(scratch, "readme_receive_%d.py" % (i + 1))
            with open(receiver, "w") as f:
                f.write(program)
            found, children = pair(py, build, receiver, [], sender, [], None)
            shown += children
            problems += found
            if not found and not any("hello" in l for l in children[0].output()):
                problems.append("%s did not print the packet" % children[0].name)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return problems, shown


PAIRINGS = [
    ("help", help_texts),
    ("failure", failure),
    ("arguments", arguments),
    ("banner", banner),
    ("callback", receiver_pairing("receiver_callback.py")),
    ("wait", receiver_pairing("receiver_wait.py")),
    ("back_to_back", receiver_pairing("receiver_wait.py", BACK_TO_BACK_BOARD,
                                      packets=BACK_TO_BACK_PACKETS, interval="0")),
    ("ping_pong", ping_pong),
    ("wiring", receiver_pairing("receiver_callback.py", MOVED_BOARD, MOVED_WIRING)),
    ("base", on_boards((PI4_BOARD, receiver_pairing("receiver_callback.py")),
                       (PI5_BOARD, receiver_pairing("receiver_wait.py")))),
    ("no_legacy", on_boards((NO_LEGACY_BOARD, receiver_pairing("receiver_callback.py")),
                            (NO_LEGACY_BOARD, receiver_pairing("receiver_wait.py")),
                            (NO_LEGACY_BOARD, ping_pong))),
    ("readme", readme),
]
# The README's programs are written for Python 3.
PYTHON3_ONLY = ("readme",)
# The other GPIO kernels run under the first and the last interpreter of the
# run only (2.7 and the newest 3.x when all are built), both kinds of
# module: the GPIO code is the same in every one, and CI time is kept down.
ENDS_ONLY = ("base", "no_legacy")


def main():
    p = argparse.ArgumentParser(prog="tools/run-examples", description=__doc__.split("\n\n")[0],
                                epilog=__doc__.split("\n\n", 3)[3],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--python", action="append", default=[], help="interpreter (repeatable)")
    p.add_argument("--build-dir", default=os.environ.get("VOSTEL_BUILD_DIR", "build"))
    p.add_argument("pairings", nargs="*", metavar="PAIRING",
                   help=", ".join(n for n, _ in PAIRINGS) + " (default: all)")
    args = p.parse_args()
    build = os.path.abspath(os.path.join(ROOT, args.build_dir))
    names = [n for n, _ in PAIRINGS]
    for n in args.pairings:
        if n not in names:
            p.error("no pairing %r; there are %s" % (n, ", ".join(names)))
    wanted = args.pairings or names

    # Without --python: the interpreters built for, else the one running this.
    try:
        pythons = args.python or [py for _, py in vostel_build.interpreters(build)] or [sys.executable]
        for py in pythons:
            version_of(py)  # each can run, asked once before the threads share the answers
        ensure_built(build, pythons)
    except BuildError as e:
        sys.stderr.write("run-examples: %s\n" % e)
        return 2

    # The interpreters run side by side, each pairing on an air of its own:
    # the examples mostly wait for the air, so this costs the CI little CPU.
    # One line as each pairing ends; the output of those that failed (or of
    # the one pairing asked for) follows once all are done, per interpreter.
    reports = dict((py, []) for py in pythons)
    tallies = dict((py, [0, 0]) for py in pythons)  # failed, skipped
    printing = threading.Lock()

    def say(line):
        with printing:
            print(line)
            sys.stdout.flush()

    def run_all(py):
        out = reports[py]
        for name, run in PAIRINGS:
            if name not in wanted:
                continue
            if name in PYTHON3_ONLY and version_of(py).startswith("2."):
                say("run-examples: Python %s %s not run: it is for Python 3" % (version_of(py), name))
                tallies[py][1] += 1
                continue
            if name in ENDS_ONLY and py not in (pythons[0], pythons[-1]):
                say("run-examples: Python %s %s not run: the GPIO kernels run under the first and "
                    "last interpreter" % (version_of(py), name))
                tallies[py][1] += 1
                continue
            if name == "readme" and not args.pairings and not os.path.exists(README):
                say("run-examples: no README.md yet, readme not run")
                tallies[py][1] += 1
                continue
            started = time.time()
            problems, children = run(py, build)
            verdict = "FAILED" if problems else "ok"
            say("run-examples: Python %s %s %s (%.1f s)" % (version_of(py), name, verdict,
                                                           time.time() - started))
            if problems or len(wanted) == 1:
                out.append("run-examples: Python %s %s:" % (version_of(py), name))
                for c in children:
                    out.append("  ---- %s" % c.name)
                    out.extend("  | " + line for line in c.output())
                out.extend("  " + problem for problem in problems)
            tallies[py][0] += bool(problems)

    workers = [threading.Thread(target=run_all, args=(py,)) for py in pythons]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for py in pythons:
        for line in reports[py]:
            print(line)
    failed = sum(t[0] for t in tallies.values())
    skipped = sum(t[1] for t in tallies.values())
    sys.stdout.flush()
    print("run-examples: %d passed, %d failed" % (len(pythons) * len(wanted) - failed - skipped, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
