"""Packets: what a send and a receive put on the chip's bus, and packets
between this process and a peer radio in another process on the same air.

The helpers at the top are shared with the wait/callback and stress suites.
"""
import binascii
import os
import sys
import threading
import time
import unittest

import Vostel
import vboard
import vtest

# SX1276 registers and values, by their datasheet names.
REG_FIFO = 0x00
REG_OP_MODE = 0x01
REG_FIFO_ADDR_PTR = 0x0D
REG_FIFO_RX_CURRENT_ADDR = 0x10
REG_IRQ_FLAGS_MASK = 0x11
REG_IRQ_FLAGS = 0x12
REG_RX_NB_BYTES = 0x13
REG_MODEM_CONFIG_2 = 0x1E
REG_PAYLOAD_LENGTH = 0x22
REG_DIO_MAPPING_1 = 0x40
MODE_STDBY = 0x81
MODE_TX = 0x83
MODE_RX_CONTINUOUS = 0x85
IRQ_RX_DONE = 0x40
IRQ_PAYLOAD_CRC_ERROR = 0x20
IRQ_TX_DONE = 0x08
IRQ_MASK_RX_ONLY = 0x9F
DIO0_PIN = vboard.header(4)  # the DIO0 line's kernel number

# Both radios of a link: 868 MHz, SF7, 125 kHz, sync word 0x12, CRC on.
FREQUENCY = 868000000
PEER_SETTINGS = {"frequency": FREQUENCY, "sf": 7}
# Integer results are made with PyLong_FromLong: long under 2.7, int under 3.
INT_RESULT = type(2 ** 64)
# Bulk traffic runs at 1/20 of the real time on air.
FAST = 0.05


def hexof(data):
    return binascii.hexlify(bytes(data)).decode("ascii")


def pattern(n, seed=0):
    """n bytes that differ from one packet (seed) to the next."""
    return bytearray((seed * 31 + i * 7 + 3) & 0xFF for i in range(n))


def wait_until(cond, timeout=5.0):
    """Polls cond until it holds or `timeout` seconds pass; returns its last value."""
    deadline = time.time() + timeout
    while True:
        res = cond()
        if res or time.time() >= deadline:
            return res
        time.sleep(0.002)


def reg_trace():
    """The board's register accesses since the last trace_clear, in order,
    as (write, reg, value) tuples: write is True for a write."""
    return [(bool(e.write), e.reg, e.value) for e in vboard.trace() if e.kind == vboard.EV_REG]


def writes(trace, reg):
    return [v for w, r, v in trace if w and r == reg]


def reads(trace, reg):
    return [v for w, r, v in trace if not w and r == reg]


def index_of(test, trace, event, start=0):
    """Position of `event` in trace at or after `start`; fails the test when absent."""
    for i in range(start, len(trace)):
        if trace[i] == event:
            return i
    test.fail("%r not found in the register trace after position %d" % (event, start))


def bring_up_for_link(test):
    """A radio on the peer's channel, with the trace cleared."""
    test.assertEqual(Vostel.init(), 1)
    Vostel.explicit_header_mode()
    Vostel.set_frequency(FREQUENCY)
    Vostel.set_spreading_factor(PEER_SETTINGS["sf"])
    Vostel.enable_crc()
    vboard.trace_clear()


def armed():
    """The chip receives, as a reception wait or the listener leaves it."""
    return vboard.peek(REG_OP_MODE) == MODE_RX_CONTINUOUS


def send_to_peer(test, peer, arg):
    """Sends `arg` to the peer, armed first; returns the peer's report."""
    test.assertEqual(peer.call(op="arm"), {"ok": True})
    Vostel.send_packet(arg)
    return peer.call(op="take", timeout=5000)


def thread_count():
    return len(os.listdir("/proc/self/task"))


class ByteArraySub(bytearray):
    pass


class ExportsAnother(bytearray):
    """From Python 3.12 a class may export a buffer of its own (__buffer__):
    the bytes sent are those of the export, whatever len() says."""

    def __init__(self, size, exported):
        bytearray.__init__(self, size)
        self.exported = bytearray(exported)

    def __buffer__(self, flags):
        return memoryview(self.exported)

    def __release_buffer__(self, view):
        view.release()


class RadioTest(vtest.RadioTest):
    """The header mode is driver state that outlives close() and init():
    every test here starts in explicit header mode, whatever ran before."""

    def bring_up(self):
        vtest.RadioTest.bring_up(self)
        Vostel.explicit_header_mode()
        vboard.trace_clear()


class SendAndReceiveOnTheBus(RadioTest):
    """What the driver writes and reads, straight from the board's trace."""

    def test_the_mode_a_receive_leaves(self):
        # A packet that is unloaded ends continuous receive: standby, and the
        # next packet is missed until receive mode is entered again. One
        # whose CRC failed is dropped unread and the chip goes on listening,
        # so the next packet comes without a call to receive().
        cases = [
            ("intact", True, pattern(20, 1), MODE_STDBY, False),
            ("CRC failed", False, bytearray(), MODE_RX_CONTINUOUS, True),
        ]
        for name, crc_ok, want, mode, hears_next in cases:
            vboard.reset()
            self.bring_up()
            Vostel.enable_crc()
            Vostel.receive()
            self.assertTrue(vboard.inject_packet(pattern(20, 1), crc_ok=crc_ok), name)
            self.assertEqual(Vostel.receive_packet(), want, name)
            self.assertEqual(vboard.peek(REG_OP_MODE), mode, name)
            self.assertEqual(bool(vboard.inject_packet(pattern(8, 2))), hears_next, name)
            self.assertEqual(Vostel.receive_packet(), pattern(8, 2) if hears_next else None, name)
            Vostel.close()

    def test_255_byte_send_after_a_reception_wait(self):
        self.bring_up()
        Vostel.wait_for_packet(0)  # leaves TxDone masked
        self.assertEqual(vboard.peek(REG_IRQ_FLAGS_MASK), IRQ_MASK_RX_ONLY)
        vboard.set_time_scale(FAST)
        payload = pattern(255)
        vboard.trace_clear()
        Vostel.send_packet(payload)  # returns: TxDone was seen
        t = reg_trace()
        standby = index_of(self, t, (True, REG_OP_MODE, MODE_STDBY))
        ptr = index_of(self, t, (True, REG_FIFO_ADDR_PTR, 0x00), standby)
        self.assertEqual(bytearray(writes(t, REG_FIFO)), payload)
        fifo = [i for i, e in enumerate(t) if e[0] and e[1] == REG_FIFO]
        self.assertTrue(fifo[0] > ptr)
        length = index_of(self, t, (True, REG_PAYLOAD_LENGTH, 0xFF), fifo[-1])
        tx = index_of(self, t, (True, REG_OP_MODE, MODE_TX), length)
        # TxDone unmasked before the transmit, the receive interrupts left as they were.
        masks = [i for i, e in enumerate(t[:tx]) if e[0] and e[1] == REG_IRQ_FLAGS_MASK]
        self.assertTrue(masks, "RegIrqFlagsMask is not written before the transmit")
        self.assertEqual(t[masks[-1]][2], IRQ_MASK_RX_ONLY & ~IRQ_TX_DONE)
        # TxDone is cleared once seen, and the chip is back in standby.
        index_of(self, t, (True, REG_IRQ_FLAGS, IRQ_TX_DONE), tx)
        self.assertEqual(vboard.peek(REG_IRQ_FLAGS) & IRQ_TX_DONE, 0)
        self.assertEqual(vboard.peek(REG_OP_MODE), MODE_STDBY)
        self.assertEqual(bytearray(vboard.fifo_peek(a) for a in range(255)), payload)

    def test_receive_unloads_from_rx_current_addr(self):
        # Two packets in one receive session: the second lands at FIFO address
        # 5, so only a driver that follows RegFifoRxCurrentAddr reads it. In
        # implicit header mode the length comes from RegPayloadLength; a
        # misleading RegRxNbBytes shows which register was read.
        first, second = pattern(5, 1), pattern(7, 2)
        for implicit in (False, True):
            vboard.reset()
            self.bring_up()
            if implicit:
                Vostel.implicit_header_mode(len(second))
            Vostel.wait_for_packet(0)
            self.assertTrue(vboard.inject_packet(first))
            self.assertTrue(vboard.inject_packet(second))
            if implicit:
                vboard.poke(REG_RX_NB_BYTES, 3)
            flags = vboard.peek(REG_IRQ_FLAGS)
            self.assertTrue(flags & IRQ_RX_DONE)
            vboard.trace_clear()
            self.assertEqual(Vostel.receive_packet(), second, "implicit=%s" % implicit)
            t = reg_trace()
            back = index_of(self, t, (True, REG_IRQ_FLAGS, flags))
            self.assertEqual(t[back - 1], (False, REG_IRQ_FLAGS, flags))
            standby = index_of(self, t, (True, REG_OP_MODE, MODE_STDBY), back)
            length_reg = REG_PAYLOAD_LENGTH if implicit else REG_RX_NB_BYTES
            other_reg = REG_RX_NB_BYTES if implicit else REG_PAYLOAD_LENGTH
            length = index_of(self, t, (False, length_reg, len(second)), standby)
            self.assertEqual(reads(t, other_reg), [], "implicit=%s" % implicit)
            cur = index_of(self, t, (False, REG_FIFO_RX_CURRENT_ADDR, len(first)), standby)
            ptr = index_of(self, t, (True, REG_FIFO_ADDR_PTR, len(first)), cur)
            fifo = [i for i, e in enumerate(t) if e[1] == REG_FIFO]
            self.assertEqual(len(fifo), len(second))
            self.assertTrue(fifo[0] > max(ptr, length))
            self.assertEqual(vboard.peek(REG_IRQ_FLAGS), 0)
            self.assertEqual(vboard.peek(REG_OP_MODE), MODE_STDBY)
            Vostel.explicit_header_mode()
            Vostel.close()

    def test_a_packet_waiting_when_a_send_starts_is_served_by_the_next_receive(self):
        # Both FIFO base addresses are 0: the payload to send is loaded over
        # a received packet that nobody has read yet.
        cases = [
            ("intact", True, pattern(40, 5)),
            ("CRC failed", False, bytearray()),
        ]
        sent = pattern(60, 9)
        for name, crc_ok, want in cases:
            vboard.reset()
            self.bring_up()
            Vostel.set_frequency(FREQUENCY)  # the RSSI offset follows the last frequency set
            Vostel.enable_crc()  # without a payload CRC the chip cannot flag a broken one
            vboard.set_time_scale(FAST)
            Vostel.wait_for_packet(0)
            self.assertTrue(vboard.inject_packet(pattern(40, 5), crc_ok=crc_ok, rssi=-90.0, snr=5.0))
            Vostel.send_packet(sent)
            self.assertEqual(bytearray(vboard.fifo_peek(a) for a in range(60)), sent, name)
            self.assertTrue(Vostel.packet_available(), name)
            self.assertEqual(Vostel.receive_packet(), want, name)
            if crc_ok:
                self.assertEqual((Vostel.packet_rssi(), Vostel.packet_snr()), (-90, 5.0))
            self.assertIsNone(Vostel.receive_packet(), name)
            self.assertFalse(Vostel.packet_available(), name)
            # One that is still waiting at close() is gone with the radio.
            Vostel.wait_for_packet(0)
            self.assertTrue(vboard.inject_packet(pattern(10), crc_ok=crc_ok))
            Vostel.send_packet(sent)
            Vostel.close()
            self.assertEqual((Vostel.packet_available(), Vostel.receive_packet()), (False, None),
                             name)
            self.assertEqual(Vostel.init(), 1)
            self.assertEqual((Vostel.packet_available(), Vostel.receive_packet()), (False, None),
                             name)
            Vostel.close()

    def test_refused_sends_reach_nothing(self):
        cases = [
            ((u"text",), TypeError, None),
            ((b"",), ValueError, "0"),
            ((bytearray(),), ValueError, "0"),
            ((0,), ValueError, "0"),
            ((b"\x01" * 256,), ValueError, "256"),
            ((ByteArraySub(300),), ValueError, "300"),
            ((), RuntimeError, "Packet data not provided"),
            ((b"a", b"b"), RuntimeError, "Packet data not provided"),
        ]
        if sys.version_info >= (3, 12):
            cases += [((ExportsAnother(88, bytes(600)),), ValueError, "600"),
                      ((ExportsAnother(10, b""),), ValueError, "0")]
        self.bring_up()
        for args, exc, text in cases:
            vboard.trace_clear()
            with self.assertRaises(exc) as cm:
                Vostel.send_packet(*args)
            if text is not None:
                self.assertIn(text, str(cm.exception), args)
            t = reg_trace()
            self.assertEqual(writes(t, REG_FIFO), [], args)
            self.assertNotIn((True, REG_OP_MODE, MODE_TX), t, args)
        Vostel.close()
        vboard.trace_clear()
        with self.assertRaises(RuntimeError) as cm:
            Vostel.send_packet(b"x")
        self.assertEqual(str(cm.exception), "Lora not initialized")
        self.assertEqual(reg_trace(), [])

    @unittest.skipUnless(sys.version_info >= (3, 12), "__buffer__ is honoured from Python 3.12")
    def test_the_length_sent_is_the_length_of_the_buffer_sent(self):
        self.bring_up()
        vboard.set_time_scale(FAST)
        payload = pattern(10)
        Vostel.send_packet(ExportsAnother(300, payload))
        t = reg_trace()
        self.assertEqual(bytearray(writes(t, REG_FIFO)), payload)
        self.assertEqual(writes(t, REG_PAYLOAD_LENGTH), [10])

    def test_rssi_offset_follows_the_chips_rf_port(self):
        # The HF port serves 779 MHz and up (offset 157), the LF port 525 MHz
        # and below (164): 863 to 868 MHz are EU868 channels on the HF port.
        # (frequency, RegPktRssiValue for -80 dBm); the driver must read the
        # -80 dBm back on either port.
        hf, lf = 157 - 80, 164 - 80
        cases = [(868000000, hf), (867500000, hf), (863000000, hf), (779000000, hf),
                 (778999999, lf), (525000000, lf), (433000000, lf),
                 (1800000000, lf)]  # beyond the 24-bit carrier word: 776 MHz
        self.bring_up()
        for freq, register in cases:
            Vostel.set_frequency(freq)
            Vostel.wait_for_packet(0)
            self.assertTrue(vboard.inject_packet(b"\x42", rssi=-80.0, snr=6.5), freq)
            self.assertEqual(Vostel.receive_packet(), bytearray(b"\x42"), freq)
            self.assertEqual(vboard.peek(0x1A), register, freq)
            self.assertEqual(Vostel.packet_rssi(), -80, freq)

    def test_transmit_without_txdone_times_out_and_the_driver_recovers(self):
        # A chip that never reports TxDone, and no chip answering at all.
        for fault in ("NO_TXDONE", "NO_CHIP"):
            vboard.reset()
            self.bring_up()
            payload = pattern(20)
            vboard.fault(fault, True)
            start = time.time()
            with self.assertRaises(RuntimeError) as cm:
                Vostel.send_packet(payload)
            elapsed = time.time() - start
            self.assertEqual(str(cm.exception), "Transmission timed out")
            self.assertLess(elapsed, 10.0, fault)
            vboard.fault(fault, False)
            self.assertEqual(vboard.peek(REG_OP_MODE), MODE_STDBY, fault)
            # __mutex was released: other operations and a new send run.
            self.assertFalse(Vostel.packet_available())
            vboard.trace_clear()
            Vostel.send_packet(payload)
            self.assertEqual(bytearray(writes(reg_trace(), REG_FIFO)), payload)
            # It waited for this packet's own TxDone, not one left set by the
            # transmission that timed out (a dead MISO line hides it).
            self.assertEqual(vboard.peek(REG_OP_MODE), MODE_STDBY, fault)
            self.assertEqual(vboard.peek(REG_IRQ_FLAGS) & IRQ_TX_DONE, 0, fault)
            Vostel.close()

    def test_no_txdone_is_not_given_up_before_the_packet_could_be_out(self):
        # SF9 at 125 kHz: a 20-byte packet is on air for about 185 ms.
        self.bring_up()
        Vostel.set_spreading_factor(9)
        vboard.fault(vboard.FAULT_NO_TXDONE, 1, 0)
        start = time.time()
        with self.assertRaises(RuntimeError):
            Vostel.send_packet(pattern(20))
        self.assertGreaterEqual(time.time() - start, 0.18)


    def test_the_time_out_follows_the_chips_settings_after_a_bring_up(self):
        # The bound on a transmission is worked out from the modem settings
        # as the driver wrote them. A bring-up resets the chip back to its
        # own values, which the driver must then read: here the chip is at
        # SF10 (a 20-byte packet is on air for about 370 ms, so TxDone is not
        # given up for about 1 s), while what the driver last wrote, SF6 at
        # 500 kHz, would give up after about 270 ms.
        sf10_125k = 0xA0  # RegModemConfig2: SF10, CRC off
        renewals = [
            ("close() and init()", lambda: (Vostel.close(), Vostel.init())),
            ("init() over the running radio", Vostel.init),
        ]
        for name, renew in renewals:
            vboard.reset()
            self.bring_up()
            Vostel.set_spreading_factor(6)
            Vostel.set_bandwidth(500000)
            renew()
            self.assertEqual(vboard.peek(REG_OP_MODE), MODE_STDBY, name)
            vboard.poke(REG_MODEM_CONFIG_2, sf10_125k)
            vboard.fault(vboard.FAULT_NO_TXDONE, 1, 0)
            start = time.time()
            with self.assertRaises(RuntimeError):
                Vostel.send_packet(pattern(20))
            self.assertGreaterEqual(time.time() - start, 0.9, name)
            vboard.fault(vboard.FAULT_NO_TXDONE, 0, 0)
            Vostel.close()


class PacketsBetweenTwoRadios(RadioTest):
    """This process and a peer process, each on its own board, one air."""

    @classmethod
    def setUpClass(cls):
        cls.peer = vtest.Peer(**PEER_SETTINGS)

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()

    def setUp(self):
        vtest.RadioTest.setUp(self)
        bring_up_for_link(self)

    def peer_send(self, payload):
        """The peer sends while this radio receives; returns once it is here."""
        Vostel.wait_for_packet(0)
        self.assertEqual(self.peer.call(op="send", hex=hexof(payload)), {"ok": True})
        self.assertTrue(wait_until(Vostel.packet_available), "the packet did not arrive")

    def test_payload_kinds_and_sizes_arrive_byte_for_byte(self):
        kinds = [
            ("bytes", lambda p: bytes(p), None),
            ("bytearray", bytearray, None),
            ("bytearray subclass", ByteArraySub, None),
            ("list of ints", lambda p: list(p), None),
            ("int", lambda p: len(p), lambda p: b"\x00" * len(p)),
        ]
        vboard.set_time_scale(FAST)
        for size in (1, 2, 100, 255):
            for name, make, expect in kinds:
                payload = pattern(size, size)
                arg = make(payload)
                want = expect(payload) if expect else bytes(payload)
                got = send_to_peer(self, self.peer, arg)
                self.assertEqual(got["hex"], hexof(want), "%s of %d bytes" % (name, size))
                if isinstance(arg, bytearray):
                    self.assertEqual(arg, payload)  # the sender's object is untouched

    def corrupted_on_the_link(self):
        vboard.set_link(-60.0, 9.0, 0.0, 1.0)
        self.peer_send(pattern(12))

    def injected_with_a_broken_crc(self):
        Vostel.wait_for_packet(0)
        self.assertTrue(vboard.inject_packet(pattern(12), crc_ok=False))

    def test_nothing_then_crc_failure_then_nothing(self):
        self.assertIsNone(Vostel.receive_packet())
        for deliver in (self.corrupted_on_the_link, self.injected_with_a_broken_crc):
            name = deliver.__name__
            deliver()
            self.assertTrue(Vostel.packet_available(), name)
            self.assertTrue(vboard.peek(REG_IRQ_FLAGS) & IRQ_PAYLOAD_CRC_ERROR, name)
            vboard.trace_clear()
            got = Vostel.receive_packet()
            self.assertEqual(type(got), bytearray, name)
            self.assertEqual(got, bytearray(), name)
            self.assertEqual(reads(reg_trace(), REG_FIFO), [], name)  # dropped unread
            self.assertIsNone(Vostel.receive_packet(), name)
            self.assertFalse(Vostel.packet_available(), name)

    def test_packet_available_stays_true_until_read(self):
        payload = pattern(30)
        self.peer_send(payload)
        for _ in range(5):
            self.assertTrue(Vostel.packet_available())
        self.assertEqual(Vostel.receive_packet(), payload)
        self.assertFalse(Vostel.packet_available())
        self.assertIsNone(Vostel.receive_packet())

    def test_rssi_and_snr_as_the_air_set_them(self):
        # (frequency here, link RSSI, link SNR, RSSI reported, SNR reported).
        # The chip's packet RSSI register holds RSSI + offset, and with a
        # negative SNR also minus the SNR; the driver subtracts 157 on the
        # HF port (779 MHz and up), and corrects nothing for the SNR.
        cases = [
            (868000000, -60.0, 9.0, -60, 9.0),
            (868000000, -112.0, -4.25, -108, -4.25),
            (868000000, -20.0, 31.75, -20, 31.75),
            (868000000, -70.0, -32.0, -38, -32.0),
            (867999999, -80.0, 6.5, -80, 6.5),  # an EU868 channel, on the HF port too
        ]
        for freq, rssi, snr, want_rssi, want_snr in cases:
            Vostel.set_frequency(freq)
            vboard.set_link(rssi, snr, 0.0, 0.0)
            self.peer_send(b"\x42")
            self.assertEqual(Vostel.receive_packet(), bytearray(b"\x42"))
            got_rssi, got_snr = Vostel.packet_rssi(), Vostel.packet_snr()
            self.assertEqual((type(got_rssi), type(got_snr)), (INT_RESULT, float))
            self.assertEqual((got_rssi, got_snr), (want_rssi, want_snr), (freq, rssi, snr))

    @unittest.skipUnless(vtest.HAS_READBACKS, "isTransmitting is a Python 3 method")
    def test_is_transmitting_seen_from_another_thread_while_on_air(self):
        seen = []
        done = threading.Event()

        def watch():
            while not done.is_set():
                seen.append(Vostel.isTransmitting())
                time.sleep(0.001)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            Vostel.send_packet(pattern(255))  # about 400 ms on air at SF7, 125 kHz
        finally:
            done.set()
            watcher.join(10)
        self.assertIn(True, seen)
        self.assertFalse(Vostel.isTransmitting())

    def test_a_bytearray_on_air_cannot_be_resized(self):
        payload = pattern(255)
        sent = bytearray(payload)
        errors = []

        def meddle():
            if not wait_until(lambda: vboard.peek(REG_OP_MODE) == MODE_TX):
                errors.append("the transmit never started")
                return
            for change in (lambda: sent.extend(b"xx"), lambda: sent.__delitem__(slice(None))):
                try:
                    change()
                    errors.append("resized while on air")
                except BufferError:
                    pass

        self.assertEqual(self.peer.call(op="arm"), {"ok": True})
        meddler = threading.Thread(target=meddle)
        meddler.start()
        Vostel.send_packet(sent)
        meddler.join(10)
        self.assertEqual(errors, [])
        self.assertEqual(self.peer.call(op="take", timeout=5000)["hex"], hexof(payload))
        sent.extend(b"xx")  # the export ends with the send
        self.assertEqual(len(sent), 257)

    def test_send_after_a_reception_wait_reaches_the_peer(self):
        payload = pattern(40)
        Vostel.wait_for_packet(0)
        self.assertEqual(send_to_peer(self, self.peer, payload)["hex"], hexof(payload))
        # and the radio still hears the peer afterwards
        self.peer_send(pattern(9))
        self.assertEqual(Vostel.receive_packet(), pattern(9))


if __name__ == "__main__":
    unittest.main()
