"""The air monitor (tools/vostel-air watch): boards in other processes on a
private air, and what the monitor says became of each of their packets."""
import binascii
import json
import math
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import vtest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "vostel-air")
SVG = "{http://www.w3.org/2000/svg}"
WAIT_S = 20  # generous bound on any one line of the monitor
BW_HZ = {125000: 125000.0, 250000: 250000.0}


def airtime_s(length, sf=7, bw_hz=125000, cr=5, preamble=8, crc=True, implicit=False, ldro=False):
    """Time on air of a LoRa packet, as the SX1276 datasheet gives it."""
    t_sym = (2 ** sf) / BW_HZ[bw_hz]
    de = 1 if ldro else 0
    bits = 8 * length - 4 * sf + 28 + (16 if crc else 0) - (20 if implicit else 0)
    n_payload = 8 + max(int(math.ceil(bits / (4.0 * (sf - 2 * de)))) * cr, 0)
    return (preamble + 4.25) * t_sym + n_payload * t_sym


def tuned(hz):
    """The carrier the chip's register holds for `hz`: steps of 32 MHz / 2^19."""
    step = 32e6 / 2 ** 19
    return int(round(int(hz / step) * step))


def hexof(data):
    return binascii.hexlify(data).decode("ascii")


class Monitor(object):
    """tools/vostel-air watch --json on an air, read line by line."""

    def __init__(self, air):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)  # the monitor has no board
        self.proc = subprocess.Popen([sys.executable, TOOL, "watch", "--json", "--air", air],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, bufsize=0)
        self.lines = []
        first = self.read()
        assert first["type"] == "session" and first["event"] == "start", first

    def read(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], WAIT_S)
        if not ready:
            raise AssertionError("the monitor printed nothing for %d s" % WAIT_S)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the monitor ended: %s" % self.proc.stderr.read())
        self.lines.append(line.decode("utf-8"))
        return json.loads(line.decode("utf-8"))

    def transmissions(self, n):
        return [self.read() for _ in range(n)]

    def stop(self):
        """Stops it as a user would; returns every line it printed."""
        if self.proc.poll() is None:
            self.proc.terminate()
        out, _ = self.proc.communicate()
        self.lines.extend(l + "\n" for l in out.decode("utf-8").splitlines())
        return "".join(self.lines)


class AirTest(unittest.TestCase):
    """A private air for each test, and boards on it in other processes."""

    def setUp(self):
        self.air = tempfile.mkdtemp(prefix="vostel-monitor-")
        self.env = {"VOSTEL_AIR": self.air, "VOSTEL_SIM_TIME_SCALE": "1"}
        self.peers = []
        self.monitor = None

    def tearDown(self):
        if self.monitor:
            self.monitor.stop()
        for p in self.peers:
            p.close()
        shutil.rmtree(self.air, ignore_errors=True)

    def board(self, **settings):
        p = vtest.Peer(env=self.env, **settings)
        self.peers.append(p)
        return p

    def watch(self):
        self.monitor = Monitor(self.air)
        return self.monitor


def outcomes(t):
    return dict((r["pid"], r["outcome"]) for r in t["receivers"])


class TheMonitorSaysWhatBecameOfEachPacket(AirTest):
    def test_crc_error_wrong_sf_sleeping_and_collision_between_three_boards(self):
        mon = self.watch()
        a = self.board(frequency=868100000, sf=7)
        b = self.board(frequency=868100000, sf=7)
        c = self.board(frequency=868100000, sf=9)
        pa, pb, pc = (p.proc.pid for p in (a, b, c))

        # B hears every packet with a broken payload; C listens on SF9.
        b.call(op="link", corrupt=1.0)
        b.call(op="arm")
        c.call(op="arm")
        self.assertTrue(a.call(op="send", hex=hexof(b"one"))["ok"])
        t = mon.read()
        self.assertEqual((t["sender"]["pid"], t["payload"], t["frequency_hz"], t["sf"], t["bandwidth_hz"]),
                         (pa, hexof(b"one"), tuned(868100000), 7, 125000))
        self.assertEqual((t["coding_rate"], t["sync_word"], t["header"], t["crc"], t["length"]),
                         ("4/5", 0x12, "explicit", True, 3))
        self.assertEqual(t["sender"]["program"].split()[0], "peer.py")
        # Each path by its last part, however deep the checkout lies.
        self.assertTrue(t["sender"]["command"].startswith(os.path.basename(sys.executable) + " peer.py"),
                        t["sender"]["command"])
        self.assertEqual(outcomes(t), {pb: "crc-error", pc: "wrong-sf"})
        self.assertEqual([r.get("detail") for r in t["receivers"] if r["pid"] == pc], ["listens on SF9"])

        # C goes to sleep; B hears well again.
        c.call(op="sleep")
        b.call(op="link", corrupt=0.0)
        b.call(op="arm")
        a.call(op="send", hex=hexof(b"two"))
        t = mon.read()
        self.assertEqual(outcomes(t), {pb: "received", pc: "sleeping"})
        self.assertEqual([r.get("rssi_dbm") for r in t["receivers"] if r["pid"] == pb], [-60.0])

        # A and C send at once on B's channel: long packets, so that they
        # overlap however the two processes are scheduled.
        c.call(op="configure", settings={"frequency": 868100000, "sf": 7})
        b.call(op="arm")
        long_packet = hexof(b"x" * 255)
        for p in (a, c):
            p.proc.stdin.write(json.dumps({"op": "send", "hex": long_packet}) + "\n")
            p.proc.stdin.flush()
        self.assertTrue(a.read()["ok"] and c.read()["ok"])
        first, second = sorted(mon.transmissions(2), key=lambda x: x["start"])
        self.assertLess(second["start"], first["end"], "the two packets did not overlap")
        self.assertEqual(outcomes(first)[pb], "collision")
        self.assertEqual(outcomes(second)[pb], "collision")
        # Each sender was in TX when the other's packet came.
        self.assertEqual(outcomes(second)[first["sender"]["pid"]], "transmitting")

    def test_boards_already_on_the_air_hear_of_a_monitor_that_starts_later(self):
        a = self.board(frequency=868100000, sf=7)
        b = self.board(frequency=868100000, sf=7)
        b.call(op="arm")
        a.call(op="send", hex=hexof(b"before"))  # both on the air now
        mon = self.watch()
        b.call(op="arm")
        a.call(op="send", hex=hexof(b"after"))
        t = mon.read()
        self.assertEqual(t["payload"], hexof(b"after"))
        self.assertEqual(outcomes(t), {b.proc.pid: "received"})

    def test_text_lines_name_the_sender_and_each_outcome(self):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        proc = subprocess.Popen([sys.executable, TOOL, "watch", "--air", self.air, "--count", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, bufsize=0)
        try:
            # Its banner on stderr says it is there.
            ready, _, _ = select.select([proc.stderr], [], [], WAIT_S)
            self.assertTrue(ready)
            self.assertIn(b"watching the air", proc.stderr.readline())
            a = self.board(frequency=868100000, sf=7)
            b = self.board(frequency=868300000, sf=7)
            b.call(op="arm")
            a.call(op="send", hex=hexof(b"hello"))
            ready, _, _ = select.select([proc.stdout], [], [], WAIT_S)
            self.assertTrue(ready)
            line = proc.stdout.readline().decode("utf-8")
        finally:
            if proc.poll() is None:
                proc.terminate()
            proc.communicate()
        self.assertIn(" %d peer.py " % a.proc.pid, line)
        self.assertIn(": %.6f MHz SF7 BW125 CR4/5 sync 0x12 explicit CRC 5 B %.1f ms -> "
                      % (tuned(868100000) / 1e6, airtime_s(5) * 1e3), line)
        self.assertTrue(re.search(r" -> %d peer.py .* missed: wrong channel \(listens on %.6f MHz\)$"
                                  % (b.proc.pid, tuned(868300000) / 1e6), line.rstrip()), line)


# Registers a test changes behind a receiver's driver.
REG_MODEM_CONFIG_3, LOW_DATA_RATE_OPTIMIZE = 0x26, 0x08
REG_INVERT_IQ, INVERT_IQ_RX = 0x33, 0x40
REG_INVERT_IQ_2, INVERT_IQ2_RX_NORMAL = 0x3B, 0x04  # 0x1D normal, 0x19 inverted


class TheMonitorNamesEachHearingRule(AirTest):
    def test_low_data_rate_optimize_and_iq_mismatches_are_misses_of_their_own(self):
        mon = self.watch()
        sender = self.board(frequency=868100000, sf=7)
        # (register changes on the receiver, outcome, detail)
        cases = [
            ([(REG_MODEM_CONFIG_3, LOW_DATA_RATE_OPTIMIZE, 0)], "wrong-ldro",
             "listens with LowDataRateOptimize on"),
            ([(REG_INVERT_IQ, INVERT_IQ_RX, 0), (REG_INVERT_IQ_2, 0, INVERT_IQ2_RX_NORMAL)], "wrong-iq",
             "listens with inverted I/Q"),
            # Inverted in RegInvertIQ2 only: the receiver's two registers disagree.
            ([(REG_INVERT_IQ_2, 0, INVERT_IQ2_RX_NORMAL)], "iq-inconsistent",
             "RegInvertIQ2 does not go with the normal I/Q of RegInvertIQ"),
            ([], "received", None),
        ]
        receivers = []
        for changes, _, _ in cases:
            r = self.board(frequency=868100000, sf=7)
            for reg, bits_set, bits_clear in changes:
                r.call(op="bits", reg=reg, set=bits_set, clear=bits_clear)
            r.call(op="arm")
            receivers.append(r)
        sender.call(op="send", hex=hexof(b"rules"))
        t = mon.read()
        self.assertFalse(t["low_data_rate_optimize"] or t["iq_inverted"])
        by_pid = dict((r["pid"], r) for r in t["receivers"])
        for r, (_, outcome, detail) in zip(receivers, cases):
            self.assertEqual((by_pid[r.proc.pid]["outcome"], by_pid[r.proc.pid].get("detail")), (outcome, detail))
        # What the receivers miss they do not take in either.
        self.assertEqual([r.call(op="take", timeout=0)["hex"] for r in receivers],
                         [None, None, None, hexof(b"rules")])


class ACutTransmission(AirTest):
    """A 20-byte packet at SF12 lasts 1.32 s, its header out after 0.66 s."""

    def test_is_shown_with_the_time_it_had_on_air_and_what_its_receiver_made_of_it(self):
        mon = self.watch()
        a = self.board(frequency=868100000, sf=12)
        b = self.board(frequency=868100000, sf=12)
        planned = airtime_s(20, sf=12)
        for cut_after, outcome in ((0.2, "cut"), (1.0, "crc-error")):
            b.call(op="arm")
            self.assertEqual(a.call(op="send", hex=hexof(b"c" * 20), cut_after=cut_after), {"cut": True})
            t = mon.read()
            on_air = t["end"] - t["start"]
            self.assertTrue(t["cut"])
            self.assertAlmostEqual(t["planned_end"] - t["start"], planned, places=5)
            self.assertAlmostEqual(t["planned_airtime_ms"], planned * 1e3, places=2)
            self.assertGreaterEqual(on_air, cut_after - 0.01)
            self.assertLess(on_air, planned)
            self.assertAlmostEqual(t["airtime_ms"], on_air * 1e3, places=0)
            self.assertEqual(outcomes(t), {b.proc.pid: outcome})
            if outcome == "crc-error":
                detail = [r["detail"] for r in t["receivers"]][0]
                self.assertTrue(re.match(r"^its sender stopped after \d+ of 20 bytes$", detail), detail)
        # The next transmission is whole again.
        b.call(op="arm")
        a.call(op="send", hex=hexof(b"whole"))
        t = mon.read()
        self.assertNotIn("cut", t)
        self.assertEqual(outcomes(t), {b.proc.pid: "received"})


class TheMonitorKeepsToTheAirsRules(AirTest):
    def start(self, *extra):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        env.pop("VOSTEL_AIR_SHARED", None)
        return subprocess.Popen([sys.executable, TOOL, "watch", "--json", "--air", self.air] + list(extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def monitor_socket(self):
        deadline = time.time() + WAIT_S
        while time.time() < deadline:
            names = [n for n in os.listdir(self.air) if n.endswith(".monitor")]
            if names:
                return os.path.join(self.air, names[0])
            time.sleep(0.01)
        self.fail("no monitor socket")

    def test_its_socket_is_the_users_alone_whatever_the_umask(self):
        old = os.umask(0)
        try:
            self.watch()
        finally:
            os.umask(old)
        self.assertEqual(os.stat(self.monitor_socket()).st_mode & 0o7777, 0o600)

    def test_an_air_others_can_write_is_refused(self):
        os.chmod(self.air, 0o777)
        p = self.start()
        out, err = p.communicate()
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"is not used: others can write to it", err)
        self.assertEqual([n for n in os.listdir(self.air) if n.endswith(".monitor")], [])

    def test_a_shared_air_only_on_purpose_and_then_its_socket_is_the_groups(self):
        os.chown(self.air, -1, os.getegid())
        os.chmod(self.air, 0o2770)
        p = self.start()  # not named shared: a directory the group can write is refused
        _, err = p.communicate()
        self.assertEqual(p.returncode, 2, err)
        self.assertIn(b"others can write to it", err)
        p = self.start("--air-shared")
        try:
            self.assertEqual(os.stat(self.monitor_socket()).st_mode & 0o7777, 0o660)
        finally:
            p.terminate()
            p.communicate()


class HostileDatagrams(AirTest):
    def test_are_dropped_and_counted_and_the_monitor_goes_on(self):
        mon = self.watch()
        a = self.board(frequency=868100000, sf=7)
        b = self.board(frequency=868100000, sf=7)
        b.call(op="arm")
        a.call(op="send", hex=hexof(b"real"))  # what a real report says
        real = mon.read()
        target = [os.path.join(self.air, n) for n in os.listdir(self.air) if n.endswith(".monitor")][0]
        now_us = int(real["end"] * 1e6)
        forged_board = "%d-%s" % (os.getpid(), "0badf00d")
        forged_tx = "\n".join([
            "VMON1", "kind=tx", "board=" + forged_board, "pid=%d" % os.getpid(), "program=forged",
            "start=%d" % now_us, "end=%d" % (now_us + 36096), "freq_hz=868100000", "sf=7", "bw_hz=125000", "cr=5",
            "sync=18", "header=explicit", "ldro=0", "iq=normal", "preamble=8", "crc=1", "len=1",
            "airtime_us=36096.000", "time_scale=1", "payload=ff", "to=", ""])
        datagrams = [
            b"",
            b"\xff" * 5000,
            b"VMON1\nkind=tx\n",
            b"VMON1\nkind=outcome\ntx=../../x\nboard=1-00000000\n",
            # A well-formed report, but from a socket that is not the board it names.
            forged_tx.encode("ascii"),
            # The same, its payload longer than its length.
            forged_tx.replace("payload=ff", "payload=ffff").encode("ascii"),
        ]
        spy = os.path.join(self.air, "%d-5ec7e7ed.sock" % os.getpid())
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(spy)
        try:
            for d in datagrams:
                s.sendto(d, target)
        finally:
            s.close()
            os.unlink(spy)
        b.call(op="arm")
        a.call(op="send", hex=hexof(b"after"))
        t = mon.read()
        self.assertEqual((t["payload"], outcomes(t)), (hexof(b"after"), {b.proc.pid: "received"}))
        stop = json.loads(mon.stop().splitlines()[-1])
        self.monitor = None
        self.assertEqual((stop["event"], stop["dropped"]), ("stop", len(datagrams)))


class WatchingChangesNothing(AirTest):
    PACKETS = [("p%d" % i).encode("ascii") for i in range(5)]

    def exchange(self):
        """Packets sent from one board to another: what arrived, and how
        long each send took."""
        a = self.board(frequency=868100000, sf=7)
        b = self.board(frequency=868100000, sf=7)
        b.call(op="listen")
        took = []
        for i, p in enumerate(self.PACKETS):
            # Each once b has the one before and listens again: a packet that
            # came while b's callable still read the one before would be lost
            # to the machine's load.
            self.assertEqual(b.call(op="ready", count=i), {"ok": True})
            took.append(a.call(op="send", hex=hexof(p), timed=True)["seconds"])
        got = b.call(op="collected", count=len(self.PACKETS), timeout=WAIT_S * 1000)["packets"]
        for p in (a, b):
            p.close()
        self.peers = []
        return got, took

    def test_the_same_packets_and_airtimes_with_and_without_a_monitor(self):
        got_alone, took_alone = self.exchange()
        mon = self.watch()
        got_watched, took_watched = self.exchange()
        seen = mon.transmissions(len(self.PACKETS))
        self.assertEqual(got_alone, [hexof(p) for p in self.PACKETS])
        self.assertEqual(got_watched, got_alone)
        self.assertEqual([t["payload"] for t in seen], got_alone)
        # A send lasts its packet's airtime plus the driver's polls for
        # TxDone: never less, with or without a monitor; the monitor saw
        # each on the air for exactly its airtime.
        for took, p in zip(took_alone + took_watched, self.PACKETS * 2):
            self.assertGreaterEqual(took, airtime_s(len(p)) - 1e-3)
            self.assertLess(took, airtime_s(len(p)) + 2.0)  # generous: a loaded machine
        for t, p in zip(seen, self.PACKETS):
            self.assertAlmostEqual(t["end"] - t["start"], airtime_s(len(p)), places=5)


class DutyCycleOfARun(AirTest):
    def test_the_timeline_figure_is_the_datasheet_airtime_of_the_packets_sent(self):
        mon = self.watch()
        a = self.board(frequency=868100000, sf=7)
        sizes = [1, 16, 64, 255, 100]
        for n in sizes:
            a.call(op="send", hex=hexof(b"z" * n))
        a.call(op="configure", settings={"frequency": 868100000, "sf": 9})
        a.call(op="send", hex=hexof(b"z" * 20))
        mon.transmissions(len(sizes) + 1)
        jsonl = mon.stop()
        self.monitor = None
        expected = sum(airtime_s(n) for n in sizes) + airtime_s(20, sf=9)
        p = subprocess.Popen([sys.executable, TOOL, "timeline"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        svg, _ = p.communicate(jsonl.encode("utf-8"))
        root = ET.fromstring(svg)
        rows = [g for g in root.iter(SVG + "g") if "duty" in g.get("class", "").split()]
        self.assertEqual([(int(g.get("data-pid")), g.get("data-band")) for g in rows],
                         [(a.proc.pid, "868.0-868.6 MHz")])
        on_air = float(rows[0].get("data-on-air"))
        self.assertLess(abs(on_air - expected) / expected, 0.01, (on_air, expected))
        lines = [json.loads(l) for l in jsonl.splitlines()]
        session = lines[-1]["time"] - lines[0]["time"]
        self.assertLess(abs(float(rows[0].get("data-session-pct")) / 100 * session - expected) / expected, 0.01)
        self.assertAlmostEqual(float(rows[0].get("data-hour-pct")), 100 * on_air / 3600, places=6)


if __name__ == "__main__":
    unittest.main()
