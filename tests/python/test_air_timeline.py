"""The air's timeline picture: the SVG that tools/vostel-air timeline draws
from a session's JSON lines, read back as XML. Sessions here are written by
hand, so that the duty-cycle figures are known exactly."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "vostel-air")
SVG = "{http://www.w3.org/2000/svg}"


def board(pid, program="sender.py"):
    return {"pid": pid, "board": "%d-00000000" % pid, "program": program, "command": program}


def transmission(pid, start, airtime_s, freq_hz=868100000, bw_hz=125000, receivers=()):
    return {"type": "transmission", "id": "%d-00000000/%d" % (pid, int(start * 1e6)), "start": start,
            "end": start + airtime_s, "sender": board(pid), "frequency_hz": freq_hz, "sf": 7,
            "bandwidth_hz": bw_hz, "coding_rate": "4/5", "sync_word": 0x12, "header": "explicit",
            "crc": True, "low_data_rate_optimize": False, "preamble": 8, "length": 10,
            "airtime_ms": airtime_s * 1e3, "time_scale": 1.0, "payload": "",
            "receivers": [dict(board(p, "receiver.py"), outcome=o, text=o) for p, o in receivers]}


def session(start, stop, transmissions):
    lines = [{"type": "session", "event": "start", "time": start, "air": "/tmp/x"}]
    lines += transmissions
    lines.append({"type": "session", "event": "stop", "time": stop, "air": "/tmp/x"})
    return "".join(json.dumps(x) + "\n" for x in lines)


def draw(jsonl):
    """(parsed SVG root, stderr, exit status) of the timeline of `jsonl`."""
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
        f.write(jsonl)
    out = f.name + ".svg"
    try:
        p = subprocess.Popen([sys.executable, TOOL, "timeline", "-o", out, f.name],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _, err = p.communicate()
        with open(out) as svg:
            root = ET.parse(svg).getroot()
        return root, err.decode("utf-8", "replace"), p.returncode
    finally:
        os.unlink(f.name)
        if os.path.exists(out):
            os.unlink(out)


def groups(root, cls):
    return [g for g in root.iter(SVG + "g") if cls in g.get("class", "").split()]


def duty(root, pid):
    """band -> the duty row's attributes, for board `pid`."""
    return dict((g.get("data-band"), g.attrib) for g in groups(root, "duty") if int(g.get("data-pid")) == pid)


class TheTimelineShowsWhatWasOnTheAir(unittest.TestCase):
    def test_a_bar_per_transmission_and_a_tick_per_reception_on_the_receiving_row(self):
        root, _, status = draw(session(100.0, 110.0, [
            transmission(11, 101.0, 0.05, receivers=[(12, "received"), (13, "wrong-sf")]),
            transmission(12, 102.0, 0.1, receivers=[(11, "crc-error"), (13, "sleeping")]),
        ]))
        self.assertEqual(status, 0)
        bars = groups(root, "transmission")
        self.assertEqual([int(g.get("data-pid")) for g in bars], [11, 12])
        rows = dict((int(g.get("data-pid")), g) for g in groups(root, "board"))
        self.assertEqual(sorted(rows), [11, 12, 13])
        ticks = [(int(l.get("data-pid")), l.get("data-outcome")) for l in root.iter(SVG + "line")
                 if l.get("class") == "reception"]
        self.assertEqual(sorted(ticks), [(11, "crc-error"), (12, "received")])
        # A tick sits on its receiver's row, at the transmission's end.
        row_y = dict((pid, float(g.find(SVG + "rect").get("y"))) for pid, g in rows.items())
        for l in root.iter(SVG + "line"):
            if l.get("class") != "reception":
                continue
            pid = int(l.get("data-pid"))
            self.assertTrue(row_y[pid] <= float(l.get("y1")) < row_y[pid] + 34, l.attrib)
        # Bars are as long as their airtimes, and as far apart as their
        # starts, on one scale.
        first, second = [b.find(SVG + "rect") for b in bars]
        w1, w2 = float(first.get("width")), float(second.get("width"))
        self.assertAlmostEqual(w2 / w1, 2.0, places=2)
        self.assertAlmostEqual((float(second.get("x")) - float(first.get("x"))) / w1, 1.0 / 0.05, places=1)

    def test_a_transmission_lost_to_a_collision_is_marked_and_others_are_not(self):
        root, _, _ = draw(session(0.0, 1.0, [
            transmission(21, 0.1, 0.2, receivers=[(23, "collision")]),
            transmission(22, 0.15, 0.2, receivers=[(23, "collision")]),
            transmission(21, 0.6, 0.2, receivers=[(23, "received")]),
        ]))
        marked = [g.get("data-id") for g in groups(root, "collision")]
        self.assertEqual(marked, ["21-00000000/100000", "22-00000000/150000"])

    def test_colours_follow_the_channel(self):
        root, _, _ = draw(session(0.0, 1.0, [
            transmission(31, 0.1, 0.01, freq_hz=868100000),
            transmission(31, 0.2, 0.01, freq_hz=868300000),
            transmission(31, 0.3, 0.01, freq_hz=868100000),
        ]))
        fills = [g.find(SVG + "rect").get("fill") for g in groups(root, "transmission")]
        self.assertEqual(fills[0], fills[2])
        self.assertNotEqual(fills[0], fills[1])


class DutyCycleAgainstTheEuLimits(unittest.TestCase):
    def test_session_and_worst_hour_figures_per_board_and_sub_band(self):
        # Three hours; board 41 sends 10 s in its second hour and 2 s in the
        # third on 868.1 MHz, and 5 s on 869.525 MHz.
        tx = [transmission(41, 3600.0 + 60 * i, 1.0) for i in range(10)]
        tx += [transmission(41, 9000.0, 1.0), transmission(41, 10000.0, 1.0)]
        tx += [transmission(41, 200.0 + i, 1.0, freq_hz=869525000, bw_hz=125000) for i in range(0, 10, 2)]
        root, err, status = draw(session(0.0, 10800.0, tx))
        rows = duty(root, 41)
        g1 = rows["868.0-868.6 MHz"]
        self.assertAlmostEqual(float(g1["data-on-air"]), 12.0, places=6)
        self.assertAlmostEqual(float(g1["data-session-pct"]), 100 * 12.0 / 10800, places=6)
        self.assertAlmostEqual(float(g1["data-hour-pct"]), 100 * 10.0 / 3600, places=6)
        self.assertEqual(g1["data-limit"], "1")
        g3 = rows["869.4-869.65 MHz"]
        self.assertAlmostEqual(float(g3["data-hour-pct"]), 100 * 5.0 / 3600, places=6)
        self.assertEqual(g3["data-limit"], "10")
        self.assertEqual(status, 0, err)
        self.assertEqual(groups(root, "over-limit"), [])

    def test_a_board_over_its_limit_in_some_hour_is_marked_and_said(self):
        # 40 s in one hour at 868.1 MHz is over 1 %; 40 s at 869.525 MHz is
        # within 10 %; 4 s at 868.9 MHz is over 0.1 %.
        tx = [transmission(51, 100.0 + 50 * i, 2.0) for i in range(20)]
        tx += [transmission(52, 100.0 + 50 * i, 2.0, freq_hz=869525000) for i in range(20)]
        tx += [transmission(53, 100.0 + 50 * i, 2.0, freq_hz=868900000) for i in range(2)]
        root, err, status = draw(session(0.0, 7200.0, tx))
        self.assertEqual(status, 1)
        self.assertEqual(sorted(int(g.get("data-pid")) for g in groups(root, "board") if "over-limit" in g.get("class")),
                         [51, 53])
        self.assertEqual(duty(root, 51)["868.0-868.6 MHz"]["class"], "duty over-limit")
        self.assertEqual(duty(root, 52)["869.4-869.65 MHz"]["class"], "duty")
        self.assertIn("board 51 (sender.py) is over its duty-cycle limit in 868.0-868.6 MHz", err)
        self.assertIn("board 53 (sender.py) is over its duty-cycle limit in 868.7-869.2 MHz", err)
        self.assertNotIn("board 52", err)

    def test_sub_bands_take_the_whole_channel(self):
        cases = [
            (868100000, 125000, "868.0-868.6 MHz"),
            (868500000, 250000, "863-870 MHz, outside the sub-bands"),  # 868.375 to 868.625
            (869525000, 250000, "869.4-869.65 MHz"),
            (863500000, 125000, "863.0-865.0 MHz"),
            (866000000, 125000, "865.0-868.0 MHz"),
            (869850000, 125000, "869.7-870.0 MHz"),
            (433775000, 125000, "outside 863-870 MHz"),
        ]
        tx = [transmission(60 + i, 1.0, 0.1, freq_hz=f, bw_hz=bw) for i, (f, bw, _) in enumerate(cases)]
        root, err, _ = draw(session(0.0, 10.0, tx))
        for i, (f, bw, band) in enumerate(cases):
            self.assertEqual(list(duty(root, 60 + i)), [band], (f, bw))
        self.assertIn("no duty-cycle limit is known", err)

    def test_a_short_session_at_a_pace_over_the_limit_is_noted_not_marked(self):
        root, err, status = draw(session(0.0, 10.0, [transmission(71, 1.0 + i, 0.2) for i in range(5)]))
        self.assertEqual(status, 0)
        self.assertEqual(groups(root, "over-limit"), [])
        self.assertIn("board 71 (sender.py) would be over its duty-cycle limit in 868.0-868.6 MHz at this "
                      "session's pace: 10.000 %", err)

    def test_input_that_is_no_session_is_refused(self):
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
            f.write("not json\n")
        try:
            p = subprocess.Popen([sys.executable, TOOL, "timeline", f.name], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            _, err = p.communicate()
        finally:
            os.unlink(f.name)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"line 1 is no JSON line", err)


if __name__ == "__main__":
    unittest.main()
