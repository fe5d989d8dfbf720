"""One board shared by several processes, as one machine's gpiolib is.

Processes that name one board (VOSTEL_SIM_BOARD), or that one runner started
(its children, forks and the programs they execute), share its lines: a line
that one holds (a line request, a sysfs export) is busy for the others, line
info shows its holder's consumer, an edge reaches the holder's descriptor
whichever process made it, and a process that dies releases its requests
(its exports stay, as sysfs keeps them). The board's trace takes what each
of its processes does and any of them reads it; the counts of each are read
from any other. Each case runs on both GPIO faces
where it applies; the holders are tests/python/line_holder.py, one process
each, so that each side is a program of its own.

They share one chip as well: its registers and FIFO, what its antenna hears,
and its clock, which goes on when the process that started a transmission
is killed. The programs that drive it beside the driver are
tests/python/chip_user.py, which speaks SPI to the chip directly.
"""
import binascii
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import vboard
import vtest
from test_any_program import RUNNER
from test_gpio_clients import client_env

HERE = os.path.dirname(os.path.abspath(__file__))
HOLDER = os.path.join(HERE, "line_holder.py")
CHIP_USER = os.path.join(HERE, "chip_user.py")
CE0 = {"VOSTEL_SIM_NSS": "ce0"}  # the chip's NSS on the SPI controller, so that chip_user.py needs no line
LINE = 21  # a header line the radio's wiring does not use
WAIT_S = 30  # a hang is a failure; nothing here takes that long
EMULATED = bool(os.environ.get("VOSTEL_TEST_EMULATOR"))  # the cross stage: the suite under qemu-user

_names = []


def board_name():
    _names.append(None)
    return "t%d-%d" % (os.getpid(), len(_names))


def faces():
    """The faces a line can be held through on this suite's board."""
    return ["request", "export"] if vboard.legacy_sysfs() else ["request"]


def board_env(name=None, **extra):
    """The environment of a process on the board `name` (None: a board of
    its own); `extra` sets variables, or unsets those given as None."""
    env = dict(os.environ)
    env.pop("VOSTEL_SIM_SHARE", None)
    env.pop("VOSTEL_SIM_BOARD_SEGMENT", None)
    if name:
        env["VOSTEL_SIM_BOARD"] = name
    else:
        env.pop("VOSTEL_SIM_BOARD", None)
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def looks(name, *args, **extra):
    """One look at the board `name` by a process of its own: its one line."""
    out = subprocess.check_output([sys.executable, HOLDER] + [str(a) for a in args], env=board_env(name, **extra),
                                  universal_newlines=True)
    return out.strip()


def chip(name, *steps):
    """chip_user.py's steps on the board `name` (None: a board of its own): its lines."""
    out = subprocess.check_output([sys.executable, CHIP_USER] + [str(s) for s in steps], env=board_env(name, **CE0),
                                  universal_newlines=True)
    return out.split()


def hex_of(text):
    return binascii.hexlify(text.encode()).decode()


# A process started as under a runner of its own: not in the family whose
# table of counts this suite's processes share.
ANOTHER_FAMILY = {"VOSTEL_SIM_COUNTS": None}


def transfers(*pid_and_len):
    """The trace that `looks(..., "trace")` says of these SPI transfers."""
    return " ".join("%d/%d/%d" % (vboard.EV_SPI, int(pid), n) for pid, n in pid_and_len)


class Holder(object):
    """A process that holds a line until it is told to end (or killed)."""

    def __init__(self, name, face, offset=LINE, env=None, program=None):
        self.proc = subprocess.Popen([sys.executable] + (program or [HOLDER, face, str(offset)]), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env or board_env(name), universal_newlines=True)
        self.watchdog = threading.Timer(WAIT_S, self.kill)
        self.watchdog.start()
        self.first = self.line()

    def line(self):
        return self.proc.stdout.readline().strip()

    def kill(self):
        try:
            self.proc.kill()
        except OSError:
            pass

    def end(self):
        self.watchdog.cancel()
        try:
            self.proc.stdin.close()
        except (IOError, OSError):
            pass
        self.proc.wait()
        self.proc.stdout.close()


class SharedBoardCase(unittest.TestCase):
    def setUp(self):
        self.name = board_name()
        self.holders = []

    def tearDown(self):
        for h in self.holders:
            h.kill()
            h.end()
        try:
            os.unlink(os.path.join(os.environ["VOSTEL_AIR"], "boards", self.name))
        except OSError:
            pass

    def let_go(self, holder, face):
        """The holder ends; an export, which sysfs keeps after its process,
        is undone."""
        holder.end()
        self.holders.remove(holder)
        if face == "export":
            self.assertEqual(looks(self.name, "unexport", LINE), "unexported")

    def hold(self, face, **kw):
        h = Holder(self.name, face, **kw)
        self.holders.append(h)
        self.assertEqual(h.first, "held", face)
        return h


class ALineHeldByOneProcessIsBusyForTheOthers(SharedBoardCase):
    def test_every_face_refuses_it_and_line_info_shows_its_holder(self):
        consumer = {"request": "used holder", "export": "used sysfs"}
        for face in faces():
            holder = self.hold(face)
            for attempt in ["try-" + f for f in faces()]:
                self.assertEqual(looks(self.name, attempt, LINE), "EBUSY", (face, attempt))
            self.assertEqual(looks(self.name, "info", LINE), consumer[face], face)
            self.let_go(holder, face)
            self.assertEqual(looks(self.name, "info", LINE), "unused", face)

    def test_a_process_on_another_board_finds_it_free(self):
        for face in faces():
            holder = self.hold(face)
            self.assertEqual(looks(board_name(), "try-request", LINE), "ok", face)
            self.assertEqual(looks(None, "info", LINE), "unused", face)  # a board of its own
            self.let_go(holder, face)


class ADeadProcessReleasesItsRequests(SharedBoardCase):
    def test_a_killed_holder_leaves_the_line_free(self):
        holder = self.hold("request")
        os.kill(holder.proc.pid, signal.SIGKILL)
        holder.proc.wait()
        self.assertEqual(looks(self.name, "info", LINE), "unused")
        self.assertEqual(looks(self.name, "try-request", LINE), "ok")

    # qemu-user has no robust futex lists: a lock its holder died with is
    # never handed on there.
    @unittest.skipIf(EMULATED, "under emulation a dead holder's lock is not recovered")
    def test_one_that_dies_holding_the_board_lock_hangs_nobody(self):
        status = subprocess.call([sys.executable, HOLDER, "die-locked", str(LINE)], env=board_env(self.name))
        self.assertEqual(status, 3)
        self.assertEqual(looks(self.name, "info", LINE), "unused")
        self.assertEqual(looks(self.name, "try-request", LINE), "ok")

    @unittest.skipUnless(vboard.legacy_sysfs(), "a kernel without legacy sysfs GPIO has no exports")
    def test_an_export_outlives_its_process(self):
        self.assertEqual(looks(self.name, "try-export", LINE), "ok")
        holder = self.hold("export")
        holder.end()
        self.holders.remove(holder)
        self.assertEqual(looks(self.name, "listed", LINE), "True")
        self.assertEqual(looks(self.name, "try-request", LINE), "EBUSY")


class EdgesReachTheHolder(SharedBoardCase):
    def test_another_process_driving_the_line_wakes_the_holder(self):
        expected = {"request": ["rising", "falling"], "export": ["edge", "edge"]}
        for face in faces():
            holder = self.hold(face)
            seen = []
            for level in (1, 0):
                self.assertEqual(looks(self.name, "drive", LINE, level), "driven")
                seen.append(holder.line())
            self.assertEqual(seen, expected[face], face)
            self.let_go(holder, face)
            looks(self.name, "drive", LINE, -1)


class ALineInfoWatchHearsOtherProcesses(SharedBoardCase):
    def test_a_request_and_its_release_in_another_process_are_queued(self):
        watcher = Holder(self.name, "watch")
        self.holders.append(watcher)
        self.assertEqual(watcher.first, "watching")
        holder = self.hold("request")
        self.assertEqual(watcher.line(), "requested")
        self.let_go(holder, "request")
        self.assertEqual(watcher.line(), "released")


class OneChipServesEveryProcessOnTheBoard(SharedBoardCase):
    def setUp(self):
        SharedBoardCase.setUp(self)
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()
        SharedBoardCase.tearDown(self)

    def peer(self, name=None):
        """A radio driven by the driver, on the board `name` or on one of its own."""
        p = vtest.Peer(env=board_env(name) if name else None)
        self.peers.append(p)
        return p

    def test_a_second_program_finds_the_registers_and_fifo_the_first_left(self):
        self.assertEqual(chip(self.name, "lora", "w", 0x39, 0x56, "w", 0x0D, 0x80, "fifo", "c0ffee", "r", 0x39),
                         ["0x56"])
        self.assertEqual(chip(self.name, "r", 0x01, "r", 0x39, "fifo?", 0x80, 3), ["0x81", "0x56", "c0ffee"])
        # A board of its own has a chip of its own, at its power-on values.
        self.assertEqual(chip(None, "r", 0x01, "lora", "r", 0x39), ["0x09", "0x12"])

    def test_the_spidev_devices_settings_are_the_devices(self):
        own = chip(None, "speed?")
        holder = self.chip_holder("speed", 1000000, "hold")
        self.assertEqual(holder.first, "holding")
        self.assertNotEqual(own, ["1000000"])
        self.assertEqual(chip(self.name, "speed?"), ["1000000"], "a second program's open found its own settings")

    def test_a_transmission_ends_on_time_after_its_program_is_killed(self):
        # SF12 at 125 kHz: 40 bytes are about two seconds on air, during
        # which the sender is killed; the chip goes on and ends it.
        sender = self.chip_holder("lora", "w", 0x1E, 0xC4, "w", 0x22, 40, "tx", "hold")
        self.assertEqual(sender.first, "sending")
        sender.kill()
        sender.proc.wait()
        self.assertEqual(chip(self.name, "wait", 0x12, 0x08, "r", 0x01), ["ok", "0x81"],
                         "TxDone never came, or the chip did not stand by after it")

    def test_a_transmission_that_its_sender_made_endless_stays_endless(self):
        # The first process keeps the clock (it listened, so it claimed
        # it); the second, with the fault that no TxDone comes, sends one
        # byte at SF7, some 25 ms on air.
        keeper = self.chip_holder("lora", "w", 0x01, 0x85, "w", 0x01, 0x81, "hold")
        self.assertEqual(keeper.first, "holding")
        no_txdone = 2  # VBOARD_FAULT_NO_TXDONE
        self.assertEqual(chip(self.name, "fault", no_txdone, 0, "lora", "w", 0x22, 1, "tx", "after", 300,
                              "r", 0x01, "r", 0x12), ["sending", "0x83", "0x00"])

    def test_what_the_boards_antenna_hears_is_in_every_processs_fifo(self):
        radio, sender = self.peer(self.name), self.peer()
        radio.call(op="arm")
        sender.call(op="send", hex=hex_of("hello"))
        self.assertEqual(radio.call(op="take", timeout=10000).get("hex"), hex_of("hello"))
        # The driver holds the chip select line: the other process looks
        # through the board's API.
        length, start = chip(self.name, "--api", "r", 0x13, "r", 0x10)
        self.assertEqual(length, "0x05")
        self.assertEqual(chip(self.name, "--api", "fifo?", start, 5), [hex_of("hello")])

    def test_the_chip_goes_on_hearing_when_the_antennas_process_exits(self):
        # The first process sets the chip listening at its power-on
        # settings and keeps the antenna; the second holds the chip open.
        # When the first exits, the second takes the antenna over.
        first = self.chip_holder("lora", "w", 0x01, 0x85, "hold")
        second = self.chip_holder("hold")
        self.assertEqual((first.first, second.first), ("holding", "holding"))
        first.end()
        self.holders.remove(first)
        deadline = time.time() + WAIT_S
        while not self.on_air(second.proc.pid) and time.time() < deadline:
            time.sleep(0.02)
        self.assertTrue(self.on_air(second.proc.pid), "the process left on the board never joined the air")
        sender = vtest.Peer(frequency=434000000, sf=7, bw=125000, sync_word=0x12, crc=False)
        self.peers.append(sender)
        sender.call(op="send", hex=hex_of("late"))
        self.assertEqual(chip(self.name, "wait", 0x12, 0x40, "r", 0x13), ["ok", "0x04"])

    def chip_holder(self, *steps):
        h = Holder(self.name, None, program=[CHIP_USER] + [str(s) for s in steps], env=board_env(self.name, **CE0))
        self.holders.append(h)
        return h

    def on_air(self, pid):
        return any(n.startswith("%d-" % pid) and n.endswith(".sock") for n in os.listdir(os.environ["VOSTEL_AIR"]))

    def test_a_process_that_is_not_the_antenna_sends_through_it(self):
        # The driver's radio listens first, so its process keeps the
        # board's antenna; chip_user.py then sends with the driver's
        # settings, through the board's API (the driver holds chip select).
        radio, receiver = self.peer(self.name), self.peer()
        radio.call(op="arm")
        receiver.call(op="arm")
        # The driver's arming masked TxDone: unmasked here.
        self.assertEqual(chip(self.name, "--api", "w", 0x11, 0x00, "w", 0x0E, 0x00, "w", 0x0D, 0x00,
                              "fifo", hex_of("back"), "w", 0x22, 4, "tx", "wait", 0x12, 0x08), ["sending", "ok"])
        self.assertEqual(receiver.call(op="take", timeout=10000).get("hex"), hex_of("back"))


class TheTraceIsTheBoards(SharedBoardCase):
    def test_what_each_process_does_goes_into_one_trace_that_the_others_read(self):
        first = looks(self.name, "transfer", 3)
        second = looks(self.name, "transfer", 5)
        self.assertEqual(looks(self.name, "trace"), transfers((first, 3), (second, 5)))
        self.assertEqual(looks(None, "trace"), "")  # a board of its own

    def test_a_clear_or_a_reset_in_one_process_empties_it_for_the_others(self):
        for how, said in (("trace-clear", "cleared"), ("reset", "reset")):
            pid = looks(self.name, "transfer", 3)
            self.assertEqual(looks(self.name, "trace"), transfers((pid, 3)), how)
            self.assertEqual(looks(self.name, how), said)
            self.assertEqual(looks(self.name, "trace"), "", how)

    def test_a_forked_child_traces_into_it_on_a_shared_board_and_into_its_copy_on_a_private_one(self):
        for name in (self.name, None):
            child, trace = looks(name, "fork-transfer", 3).split("|")
            self.assertEqual(trace, transfers((child, 3)) if name else "", name)

    def test_it_keeps_what_the_latest_reset_in_any_process_allows(self):
        pids = [looks(self.name, "transfer", n) for n in (1, 2, 3)]
        kept = transfers((pids[1], 2), (pids[2], 3))
        self.assertEqual(looks(self.name, "trace", VOSTEL_SIM_TRACE_MAX="2"), kept)
        # A reset that allows more brings back nothing dropped; one that
        # allows none keeps nothing, not even its own process's events.
        self.assertEqual(looks(self.name, "trace"), kept)
        looks(self.name, "transfer", 4, VOSTEL_SIM_TRACE_MAX="0")
        self.assertEqual(looks(self.name, "trace"), "")


class TheCountsOfEveryProcessOnTheBoardAreReadFromAnyOfThem(SharedBoardCase):
    def test_a_process_of_another_runner_reads_them_and_one_with_a_board_of_its_own_does_not(self):
        pid = looks(self.name, "transfer", 3)  # in this suite's family
        self.assertEqual(looks(self.name, "counts", pid, **ANOTHER_FAMILY), "open 1 read 1 close 1")
        self.assertIsNone(vboard.count_process(int(pid), "READ"), "this process has a board of its own")

    def test_a_program_executed_on_the_board_counts_on_from_what_its_process_did_before(self):
        # One transfer on a board of its own (or on the board), then one on
        # the board by the program the process executed.
        for first_board in (None, self.name):
            pid = looks(first_board, "exec-transfer", 3, self.name)
            self.assertEqual(looks(self.name, "counts", pid, **ANOTHER_FAMILY), "open 2 read 2 close 2", first_board)


@unittest.skipIf(EMULATED, "the runner serves a cross build's board only to the programs of its emulator")
class TheProcessesOfOneRunnerShareItsBoard(unittest.TestCase):
    def run_under_runner(self, script, *runner_args, **kw):
        env = client_env()
        for name in ("VOSTEL_SIM_SHARE", "VOSTEL_SIM_BOARD_SEGMENT", "VOSTEL_SIM_BOARD"):
            env.pop(name, None)
        program = kw.get("program", HOLDER)
        proc = subprocess.Popen([RUNNER] + list(runner_args) + ["--", "sh", "-c", script, "sh", sys.executable, program],
                                stdout=subprocess.PIPE, env=env, universal_newlines=True)
        timer = threading.Timer(WAIT_S, proc.kill)
        timer.start()
        out = proc.communicate()[0]
        timer.cancel()
        self.assertEqual(proc.returncode, 0, out)
        return out.split()

    def test_a_child_sees_what_a_sibling_holds_and_a_second_runner_does_not(self):
        # The first program holds the line (stdin kept open by the sleep
        # that feeds it), the second and third look: one under the same
        # runner, one under another runner of its own.
        script = ('(sleep 5) | "$1" "$2" request %d & sleep 1; "$1" "$2" info %d; "$1" "$2" try-request %d; '
                  '%s -- "$1" "$2" try-request %d; kill $!; wait' % (LINE, LINE, LINE, RUNNER, LINE))
        self.assertEqual(self.run_under_runner(script), ["held", "used", "holder", "EBUSY", "ok"])

    def test_a_forked_child_finds_its_parents_line_busy(self):
        self.assertEqual(self.run_under_runner('"$1" "$2" fork-request %d' % LINE), ["EBUSY"])

    def test_a_program_executed_in_its_place_finds_the_old_programs_request_gone(self):
        self.assertEqual(self.run_under_runner('"$1" "$2" exec-request %d' % LINE), ["ok"])

    def test_its_programs_drive_one_chip(self):
        # The second program is executed in the shell's place, as a shell
        # runs its last command: the board goes with it.
        script = '"$1" "$2" lora w 0x39 0x56; exec "$1" "$2" r 0x39'
        self.assertEqual(self.run_under_runner(script, "--nss", "ce0", program=CHIP_USER), ["0x56"])

    def test_a_board_joined_by_name_is_shared_by_its_runners(self):
        name = board_name()
        try:
            script = ('(sleep 5) | "$1" "$2" request %d & sleep 1; %s --board %s -- "$1" "$2" info %d; kill $!; wait'
                      % (LINE, RUNNER, name, LINE))
            self.assertEqual(self.run_under_runner(script, "--board", name), ["held", "used", "holder"])
        finally:
            os.unlink(os.path.join(os.environ["VOSTEL_AIR"], "boards", name))


class ABoardFileIsTrustedAsTheAirIs(unittest.TestCase):
    def test_a_file_that_others_can_write_is_not_joined(self):
        name = board_name()
        boards = os.path.join(os.environ["VOSTEL_AIR"], "boards")
        if not os.path.isdir(boards):
            os.makedirs(boards, 0o700)
        path = os.path.join(boards, name)
        with open(path, "wb") as f:
            f.write(b"\0" * 4096)
        os.chmod(path, 0o666)
        try:
            proc = subprocess.Popen([sys.executable, HOLDER, "info", str(LINE)], env=board_env(name),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
            out, err = proc.communicate()
            self.assertEqual(out.strip(), "unused")
            self.assertIn("the board %s cannot be joined" % name, err)
        finally:
            os.unlink(path)


if __name__ == "__main__":
    unittest.main()
