"""The board's live trace (VOSTEL_SIM_TRACE_FILE, tools/vostel-sim --trace):
every register access by its datasheet name, decoded, and the edges of NSS,
RESET and DIO0, as they happen."""
import os
import re
import tempfile

import Vostel
import vboard
import vtest

LINE = re.compile(r"^(\d+\.\d{6}) (.*)$")


def access(name, op, value, meaning=""):
    """The lines of one register access: NSS framing it."""
    text = "%-22s %s 0x%02x%s" % (name, op, value, " " + meaning if meaning else "")
    return ["NSS                    low", text, "NSS                    high"]


# While a transmission is on air the driver polls RegIrqFlags for TxDone,
# as often as the airtime lasts: none to many times, so the polls that find
# no TxDone are taken out before the lines are compared.
TX_POLL = access("RegIrqFlags", "R", 0x00, "none")
TX_ON = access("RegOpMode", "W", 0x83, "LoRa TX")

SEND_HI = (
    access("RegOpMode", "W", 0x81, "LoRa standby")
    + access("RegIrqFlags", "R", 0x00, "none")
    + access("RegIrqFlagsMask", "R", 0x00, "masked none")
    + access("RegIrqFlags", "W", 0x08, "clear TxDone")
    + access("RegFifoAddrPtr", "W", 0x00)
    + access("RegFifo", "W", 0x68)
    + access("RegFifo", "W", 0x69)
    + access("RegPayloadLength", "W", 0x02)
    + TX_ON
    # The driver reads what the airtime it waits for depends on.
    + access("RegModemConfig1", "R", 0x72, "BW 125 kHz CR 4/5 explicit header")
    + access("RegModemConfig2", "R", 0x70, "SF 7 CRC off")
    + access("RegPreambleMsb", "R", 0x00)
    + access("RegPreambleLsb", "R", 0x08)
    + access("RegIrqFlags", "R", 0x08, "TxDone")
    + access("RegIrqFlags", "W", 0x08, "clear TxDone")
)

# receive(), a packet "ok" arrives, packet_available(), receive_packet().
RECEIVE_OK = (
    access("RegOpMode", "W", 0x85, "LoRa RX continuous")
    + ["DIO0                   high"]
    + access("RegIrqFlags", "R", 0x50, "RxDone|ValidHeader")
    + access("RegIrqFlags", "R", 0x50, "RxDone|ValidHeader")
    # Clearing RxDone drops DIO0: the edge follows the access that made it.
    + ["NSS                    low", "RegIrqFlags            W 0x50 clear RxDone|ValidHeader",
       "DIO0                   low", "NSS                    high"]
    + access("RegOpMode", "W", 0x81, "LoRa standby")
    + access("RegRxNbBytes", "R", 0x02)
    + access("RegFifoRxCurrentAddr", "R", 0x00)
    + access("RegFifoAddrPtr", "W", 0x00)
    + access("RegFifo", "R", 0x6f)
    + access("RegFifo", "R", 0x6b)
)


def without_polls(lines):
    """`lines` less the TxDone polls after the switch to TX."""
    n = len(TX_ON)
    at = next((i + n for i in range(len(lines)) if lines[i:i + n] == TX_ON), len(lines))
    out = lines[:at]
    while at < len(lines):
        if lines[at:at + len(TX_POLL)] == TX_POLL:
            at += len(TX_POLL)
        else:
            out.append(lines[at])
            at += 1
    return out


class TheLiveTraceDecodesEachAccess(vtest.RadioTest):
    def setUp(self):
        fd, self.path = tempfile.mkstemp(suffix=".trace")
        os.close(fd)
        os.environ["VOSTEL_SIM_TRACE_FILE"] = self.path
        vtest.RadioTest.setUp(self)

    def tearDown(self):
        vtest.RadioTest.tearDown(self)
        del os.environ["VOSTEL_SIM_TRACE_FILE"]
        vboard.reset()  # the trace file is closed
        os.unlink(self.path)

    def lines(self):
        """The trace written since the last call, times checked and taken off."""
        with open(self.path) as f:
            text = f.read()
        open(self.path, "w").close()  # the board appends: from the start again
        out, last = [], 0.0
        for line in text.splitlines():
            m = LINE.match(line)
            self.assertTrue(m, line)
            t = float(m.group(1))
            self.assertGreaterEqual(t, last, line)
            last = t
            out.append(m.group(2))
        return out

    def test_one_send_is_exactly_these_lines(self):
        self.bring_up()
        vboard.set_time_scale(0.01)  # a short airtime: few TxDone polls
        self.lines()
        Vostel.send_packet(b"hi")
        self.assertEqual(without_polls(self.lines()), SEND_HI)

    def test_one_reception_is_exactly_these_lines(self):
        self.bring_up()
        self.lines()
        Vostel.receive()
        self.assertTrue(vboard.inject_packet(b"ok"))
        self.assertTrue(Vostel.packet_available())
        self.assertEqual(bytes(Vostel.receive_packet()), b"ok")
        self.assertEqual(self.lines(), RECEIVE_OK)

    def test_bring_up_shows_the_reset_pulse_and_the_mode_and_power_settings(self):
        self.bring_up()
        lines = [l for l in self.lines() if not l.startswith("NSS")]
        self.assertEqual(lines[:2], ["RESET                  low", "RESET                  high"])
        self.assertIn("RegVersion             R 0x12", lines)
        self.assertIn("RegOpMode              W 0x80 LoRa sleep", lines)
        self.assertIn("RegPaConfig            W 0x8f PA_BOOST 17 dBm", lines)

    def test_settings_are_decoded(self):
        self.bring_up()
        self.lines()
        Vostel.set_frequency(868100000)
        Vostel.set_spreading_factor(9)
        Vostel.set_bandwidth(250000)
        Vostel.implicit_header_mode(10)
        lines = self.lines()
        self.assertIn("RegFrfLsb              W 0x66 carrier 868.099976 MHz", lines)
        self.assertIn("RegModemConfig2        W 0x90 SF 9 CRC off", lines)
        self.assertTrue(any(re.match(r"RegModemConfig1        W 0x.. BW 250 kHz CR 4/5 implicit header", l)
                            for l in lines), lines)

    def test_without_the_setting_nothing_is_written(self):
        del os.environ["VOSTEL_SIM_TRACE_FILE"]
        vboard.reset()
        os.environ["VOSTEL_SIM_TRACE_FILE"] = self.path  # read only at the next reset
        self.bring_up()
        Vostel.send_packet(b"x")
        self.assertEqual(os.path.getsize(self.path), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
