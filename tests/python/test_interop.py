"""A Python 2.7 radio and a Python 3 radio on one air: the packets that one
sends arrive byte for byte at the other, in both directions.

This process is one side; the peer runs the other major version's module
(2.7 when the suite runs under 3.x, the newest 3.x under 2.7)."""
import binascii
import subprocess
import sys
import time
import unittest

import Vostel
import vtest
from test_settings import forget_modem_state

SETTINGS = {"frequency": 868100000, "sf": 7, "bw": 500000, "sync_word": 0x12, "crc": True}
SIZES = (1, 2, 100, 255)


def major_minor(interp):
    out = subprocess.Popen([interp, "-c", "import sys; print('%d %d' % sys.version_info[:2])"],
                           stdout=subprocess.PIPE, universal_newlines=True).communicate()[0]
    return tuple(int(x) for x in out.split())


def other_side():
    """(interpreter, module directory, version) of the newest module built for
    the other major version, or None."""
    mine = sys.version_info[0]
    found = []
    for interp, moddir in vtest.built_modules():
        version = major_minor(interp)
        if version and version[0] != mine:
            found.append((version, interp, moddir))
    if not found:
        return None
    version, interp, moddir = max(found)
    return interp, moddir, version


def payload(size, seed):
    return bytearray((i * 7 + seed) & 0xFF for i in range(size))


def hexof(data):
    return binascii.hexlify(bytes(data)).decode("ascii")


def configure(settings):
    Vostel.set_frequency(settings["frequency"])
    Vostel.set_spreading_factor(settings["sf"])
    Vostel.set_bandwidth(settings["bw"])
    Vostel.set_sync_word(settings["sync_word"])
    Vostel.enable_crc()


class AcrossMajorVersions(vtest.RadioTest):
    settings = SETTINGS
    sizes = SIZES

    @classmethod
    def setUpClass(cls):
        cls.other = other_side()

    def setUp(self):
        if self.other is None:
            self.skipTest("only Python %d modules are built; the exchange needs a 2.7 and a 3.x "
                          "module (VOSTEL_TEST_MODULES)" % sys.version_info[0])
        vtest.RadioTest.setUp(self)
        interp, moddir, version = self.other
        self.peer = vtest.Peer(interp=interp, moddir=moddir, **self.settings)
        self.addCleanup(self.peer.close)
        self.addCleanup(forget_modem_state)
        self.bring_up()
        configure(self.settings)
        self.pair = "Python %d.%d -> Python %d.%d"

    def test_this_side_sends_the_peer_receives(self):
        for n, size in enumerate(self.sizes):
            data = payload(size, n)
            self.assertEqual(self.peer.call(op="arm"), {"ok": True})  # the peer's chip in RX
            # bytes is str under 2.7: its bytes go out unchanged
            Vostel.send_packet(bytes(data) if n % 2 == 0 else data)
            got = self.peer.call(op="take", timeout=5000)
            self.assertEqual(got["hex"], hexof(data),
                             self.pair % (sys.version_info[:2] + self.other[2]))

    def test_the_peer_sends_this_side_receives(self):
        for n, size in enumerate(self.sizes):
            data = payload(size, 100 + n)
            Vostel.receive()
            self.assertEqual(self.peer.call(op="send", hex=hexof(data)), {"ok": True})
            deadline = time.time() + 5
            while not Vostel.packet_available() and time.time() < deadline:
                time.sleep(0.002)
            got = Vostel.receive_packet()
            self.assertIs(type(got), bytearray)
            self.assertEqual(got, data, self.pair % (self.other[2] + sys.version_info[:2]))
            self.assertTrue(-170 < Vostel.packet_rssi() < 0)


class AcrossMajorVersionsAtSF12(AcrossMajorVersions):
    """SF12 on 125 kHz, where both modules must turn LowDataRateOptimize on
    by themselves to hear each other: one short packet each way."""
    settings = dict(SETTINGS, sf=12, bw=125000)
    sizes = (3,)


if __name__ == "__main__":
    unittest.main()
