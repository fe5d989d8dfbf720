"""Modem settings and status from Python, seen on the board: the register
values every setter writes (read-modify-writes keep the other bits), the
values the read-backs and status queries give, argument errors that touch
nothing, the reset, and the queries during a transmission."""
import os
import threading
import time
import unittest

import Vostel
import vboard
import vtest

REG_OP_MODE, REG_FRF_MSB, REG_FRF_MID, REG_FRF_LSB = 0x01, 0x06, 0x07, 0x08
REG_PA_CONFIG, REG_IRQ_FLAGS, REG_MODEM_STAT = 0x09, 0x12, 0x18
REG_MODEM_CONFIG_1, REG_MODEM_CONFIG_2, REG_MODEM_CONFIG_3 = 0x1D, 0x1E, 0x26
REG_PREAMBLE_MSB, REG_PREAMBLE_LSB, REG_PAYLOAD_LENGTH = 0x20, 0x21, 0x22
REG_DETECT_OPTIMIZE, REG_DETECTION_THRESHOLD, REG_SYNC_WORD = 0x31, 0x37, 0x39
TX_DONE, RX_DONE = 0x08, 0x40
INT_MAX, INT_MIN = 2 ** 31 - 1, -2 ** 31


def forget_modem_state():
    """The header mode and the last frequency outlive close and init, and
    the other suites expect them as a fresh process has them."""
    if Vostel.init() == 1:
        Vostel.explicit_header_mode()
        Vostel.set_frequency(0)
    Vostel.close()


class ModemTest(vtest.RadioTest):

    def tearDown(self):
        forget_modem_state()
        vtest.RadioTest.tearDown(self)


def accesses():
    """(r|w, reg, value) of every register access on the bus, in order."""
    return [("w" if e.write else "r", e.reg, e.value)
            for e in vboard.trace() if e.kind == vboard.EV_REG]


def spi_count():
    return len(vboard.spi_transfers())


def writes(*pairs):
    return [("w", reg, value) for reg, value in pairs]


def rmw(reg, before, after):
    return [("r", reg, before), ("w", reg, after)]


def wait_until(cond, bound=5.0):
    deadline = time.time() + bound
    while not cond():
        if time.time() > deadline:
            return False
        time.sleep(0.001)
    return True


# Carrier frequency: Hz -> RegFrfMsb, Mid, Lsb (frf = f * 2^19 / 32 MHz, with
# the unsigned 64-bit arithmetic for negative values, cut to 24 bits).
FREQUENCY_WORDS = [
    (868000000, (0xD9, 0x00, 0x00)), (433000000, (0x6C, 0x40, 0x00)),
    (915000000, (0xE4, 0xC0, 0x00)), (868100000, (0xD9, 0x06, 0x66)),
    (1024000000, (0x00, 0x00, 0x00)), (1025000000, (0x00, 0x40, 0x00)),
    (-1, (0xBD, 0x05, 0xAF)), (INT_MAX, (0x18, 0xDE, 0xF4)), (INT_MIN, (0xA4, 0x26, 0xBB)),
]
# Spreading factor -> (RegDetectOptimize, RegDetectionThreshold, SF field).
SPREADING_FACTORS = [
    (6, (0xC5, 0x0C, 6)), (5, (0xC5, 0x0C, 6)), (0, (0xC5, 0x0C, 6)), (-3, (0xC5, 0x0C, 6)),
    (INT_MIN, (0xC5, 0x0C, 6)), (7, (0xC3, 0x0A, 7)), (9, (0xC3, 0x0A, 9)),
    (12, (0xC3, 0x0A, 12)), (13, (0xC3, 0x0A, 12)), (100, (0xC3, 0x0A, 12)),
    (INT_MAX, (0xC3, 0x0A, 12)),
]
# Bandwidth request -> Bw index; between two classes the wider one.
BANDWIDTHS = [
    (7800, 0), (7801, 1), (10400, 1), (15600, 2), (20800, 3), (31250, 4), (41700, 5),
    (62500, 6), (100000, 7), (125000, 7), (125001, 8), (250000, 8), (250001, 9),
    (1000000, 9), (0, 0), (-1, 0), (INT_MIN, 0), (INT_MAX, 9),
]
# Coding rate denominator -> CodingRate field.
CODING_RATES = [(4, 1), (5, 1), (6, 2), (7, 3), (8, 4), (9, 4), (-100, 1), (INT_MAX, 4)]
PREAMBLES = [(8, 0x00, 0x08), (65535, 0xFF, 0xFF), (65536, 0x00, 0x00), (0x1234, 0x12, 0x34),
             (-1, 0xFF, 0xFF), (INT_MAX, 0xFF, 0xFF)]
SYNC_WORDS = [(0x1F2, 0xF2), (0x34, 0x34), (0, 0), (-1, 0xFF)]
TX_POWERS = [(17, 0x8F), (25, 0x8F), (INT_MAX, 0x8F), (10, 0x88), (3, 0x81), (2, 0x80),
             (1, 0x80), (0, 0x80), (-10, 0x80), (INT_MIN, 0x80)]


def setter_cases():
    """(method, args, registers poked first, the accesses expected)."""
    cases = []
    for f, (msb, mid, lsb) in FREQUENCY_WORDS:
        cases.append(("set_frequency", (f,), [],
                      writes((REG_FRF_MSB, msb), (REG_FRF_MID, mid), (REG_FRF_LSB, lsb))))
    for start in (0x74, 0x0B):  # the low four bits, CRC among them, stay
        for sf, (opt, thr, field) in SPREADING_FACTORS:
            cases.append(("set_spreading_factor", (sf,), [(REG_MODEM_CONFIG_2, start)],
                          writes((REG_DETECT_OPTIMIZE, opt), (REG_DETECTION_THRESHOLD, thr)) +
                          rmw(REG_MODEM_CONFIG_2, start, (start & 0x0F) | (field << 4))))
    for start in (0x72, 0x0B):  # coding rate and header bit stay
        for bw, index in BANDWIDTHS:
            cases.append(("set_bandwidth", (bw,), [(REG_MODEM_CONFIG_1, start)],
                          rmw(REG_MODEM_CONFIG_1, start, (start & 0x0F) | (index << 4))))
    for start in (0x72, 0x81):  # bandwidth and header bit stay
        for d, field in CODING_RATES:
            cases.append(("set_coding_rate", (d,), [(REG_MODEM_CONFIG_1, start)],
                          rmw(REG_MODEM_CONFIG_1, start, (start & 0xF1) | (field << 1))))
    for n, msb, lsb in PREAMBLES:
        cases.append(("set_preamble_length", (n,), [],
                      writes((REG_PREAMBLE_MSB, msb), (REG_PREAMBLE_LSB, lsb))))
    for sw, value in SYNC_WORDS:
        cases.append(("set_sync_word", (sw,), [], writes((REG_SYNC_WORD, value))))
    for level, value in TX_POWERS:
        cases.append(("set_tx_power", (level,), [], writes((REG_PA_CONFIG, value))))
    for size, value in [(300, 0x2C), (10, 0x0A), (255, 0xFF), (-1, 0xFF)]:
        cases.append(("implicit_header_mode", (size,), [(REG_MODEM_CONFIG_1, 0x72)],
                      rmw(REG_MODEM_CONFIG_1, 0x72, 0x73) + writes((REG_PAYLOAD_LENGTH, value))))
    cases += [
        ("explicit_header_mode", (), [(REG_MODEM_CONFIG_1, 0x73)], rmw(REG_MODEM_CONFIG_1, 0x73, 0x72)),
        ("explicit_header_mode", (), [(REG_MODEM_CONFIG_1, 0xFE)], rmw(REG_MODEM_CONFIG_1, 0xFE, 0xFE)),
        ("enable_crc", (), [(REG_MODEM_CONFIG_2, 0x70)], rmw(REG_MODEM_CONFIG_2, 0x70, 0x74)),
        ("enable_crc", (), [(REG_MODEM_CONFIG_2, 0xAB)], rmw(REG_MODEM_CONFIG_2, 0xAB, 0xAF)),
        ("disable_crc", (), [(REG_MODEM_CONFIG_2, 0x74)], rmw(REG_MODEM_CONFIG_2, 0x74, 0x70)),
        ("disable_crc", (), [(REG_MODEM_CONFIG_2, 0xFF)], rmw(REG_MODEM_CONFIG_2, 0xFF, 0xFB)),
        ("idle", (), [], writes((REG_OP_MODE, 0x81))),
        ("sleep", (), [], writes((REG_OP_MODE, 0x80))),
        ("receive", (), [], writes((REG_OP_MODE, 0x85))),
        ("idle", (), [], writes((REG_OP_MODE, 0x81))),
    ]
    return cases


class Setters(ModemTest):

    def test_registers_written_by_every_setter(self):
        # RegModemConfig3 follows the spreading factor and the bandwidth
        # together: LowDataRateOptimize below has it.
        self.bring_up()
        for name, args, pokes, expected in setter_cases():
            for reg, value in pokes:
                vboard.poke(reg, value)
            vboard.trace_clear()
            self.assertIsNone(getattr(Vostel, name)(*args))
            seen = [a for a in accesses() if a[1] != REG_MODEM_CONFIG_3]
            self.assertEqual(seen, expected, "%s%r" % (name, args))

    def test_argument_errors_after_init_touch_nothing(self):
        self.bring_up()
        cases = [
            ("set_bandwidth", (125000.0,), TypeError), ("set_frequency", ("868",), TypeError),
            ("set_tx_power", ("x",), TypeError), ("set_coding_rate", (None,), TypeError),
            ("implicit_header_mode", (1.5,), TypeError), ("set_sync_word", (), TypeError),
            ("set_sync_word", (1, 2), TypeError), ("set_spreading_factor", ([7],), TypeError),
            # int and long are 32 bits wide on the target; every host refuses
            # what the target refuses
            ("set_frequency", (2 ** 31,), OverflowError),
            ("set_frequency", (-2 ** 31 - 1,), OverflowError),
            ("set_frequency", (2 ** 64,), OverflowError),
            ("set_bandwidth", (2 ** 31,), OverflowError),
            ("set_preamble_length", (2 ** 31,), OverflowError),
            ("set_preamble_length", (-2 ** 31 - 1,), OverflowError),
            ("set_tx_power", (2 ** 31,), OverflowError),
            ("set_spreading_factor", (-2 ** 31 - 1,), OverflowError),
            ("implicit_header_mode", (2 ** 32,), OverflowError),
            ("set_coding_rate", (2 ** 63 - 1,), OverflowError),
            ("set_sync_word", (-2 ** 31 - 1,), OverflowError),
            ("set_bandwidth", (-2 ** 63 - 1,), OverflowError),
        ]
        for name, args, error in cases:
            with self.assertRaises(error) as cm:
                getattr(Vostel, name)(*args)
            if error is OverflowError:
                self.assertEqual(str(cm.exception), vtest.TARGET_OVERFLOW, "%s%r" % (name, args))
            self.assertEqual(vboard.trace(), [], "%s%r reached the board" % (name, args))


# Every bandwidth class, by its lowest request, and its width in Hz.
BANDWIDTH_CLASSES = [(7800, 7800), (10400, 10400), (15600, 15600), (20800, 20800),
                     (31250, 31250), (41700, 41700), (62500, 62500), (125000, 125000),
                     (250000, 250000), (500000, 500000)]
AGC_AUTO_ON, LOW_DATA_RATE_OPTIMIZE = 0x04, 0x08


def modem_config_3(sf, bw_hz):
    """The datasheet's rule: LowDataRateOptimize where a symbol, 2^SF / BW,
    lasts more than 16 ms; AgcAutoOn always."""
    long_symbol = 2.0 ** sf / bw_hz > 0.016
    return AGC_AUTO_ON | (LOW_DATA_RATE_OPTIMIZE if long_symbol else 0)


class LowDataRateOptimize(ModemTest):

    def test_follows_the_symbol_time_through_either_setter_in_either_order(self):
        self.bring_up()
        now = {"sf": 7, "bw": 125000}  # the chip fresh from reset
        for sf_first in (True, False):
            for sf in range(6, 13):
                for request, bw_hz in BANDWIDTH_CLASSES:
                    steps = [("sf", sf), ("bw", bw_hz)] if sf_first else [("bw", bw_hz), ("sf", sf)]
                    expected = []
                    vboard.trace_clear()
                    for field, value in steps:
                        was = modem_config_3(now["sf"], now["bw"])
                        now[field] = value
                        if field == "sf":
                            Vostel.set_spreading_factor(sf)
                        else:
                            Vostel.set_bandwidth(request)
                        if modem_config_3(now["sf"], now["bw"]) != was:
                            expected.append(("w", REG_MODEM_CONFIG_3, modem_config_3(now["sf"], now["bw"])))
                    what = "SF%d on %d Hz, %s first" % (sf, bw_hz, "SF" if sf_first else "bandwidth")
                    self.assertEqual(vboard.peek(REG_MODEM_CONFIG_3), modem_config_3(sf, bw_hz), what)
                    # written when the bit changes, never read
                    self.assertEqual([a for a in accesses() if a[1] == REG_MODEM_CONFIG_3], expected, what)

    def test_at_the_defaults_the_traffic_is_as_before(self):
        # Bring-up writes AgcAutoOn alone (a chip fresh from reset is at SF7
        # on 125 kHz), and settings that keep a short symbol add no access.
        self.bring_up()
        self.assertEqual(vboard.peek(REG_MODEM_CONFIG_3), AGC_AUTO_ON)
        for sf, bw in [(7, 125000), (10, 125000), (9, 250000), (6, 7800)]:
            vboard.trace_clear()
            Vostel.set_spreading_factor(sf)
            Vostel.set_bandwidth(bw)
            self.assertEqual([a for a in accesses() if a[1] == REG_MODEM_CONFIG_3], [], (sf, bw))

    def test_a_new_bring_up_starts_from_the_chip_reset_again(self):
        self.bring_up()
        Vostel.set_spreading_factor(12)
        self.assertEqual(vboard.peek(REG_MODEM_CONFIG_3), AGC_AUTO_ON | LOW_DATA_RATE_OPTIMIZE)
        self.bring_up()
        self.assertEqual(vboard.peek(REG_MODEM_CONFIG_3), AGC_AUTO_ON)
        Vostel.set_bandwidth(500000)  # SF7 after the reset: 0.26 ms
        self.assertEqual(vboard.peek(REG_MODEM_CONFIG_3), AGC_AUTO_ON)
        Vostel.set_spreading_factor(11)  # 4.1 ms on 500 kHz
        self.assertEqual(vboard.peek(REG_MODEM_CONFIG_3), AGC_AUTO_ON)
        Vostel.set_bandwidth(62500)  # 32.8 ms
        self.assertEqual(vboard.peek(REG_MODEM_CONFIG_3), AGC_AUTO_ON | LOW_DATA_RATE_OPTIMIZE)


@unittest.skipUnless(vtest.HAS_READBACKS, "the Python 2.7 module has no read-backs")
class ReadBacks(ModemTest):

    def test_frequency_through_single_precision(self):
        self.bring_up()
        for hz, value in [(868100000, 868099968.0), (868000000, 868000000.0),
                          (433050000, 433049984.0), (1024000000, 0.0), (1025000000, 1000000.0),
                          (-1, 756088832.0)]:
            Vostel.set_frequency(hz)
            vboard.trace_clear()
            got = Vostel.get_frequency()
            self.assertEqual((type(got), got), (float, value), hz)
            self.assertEqual([a[:2] for a in accesses()],
                             [("r", REG_FRF_MSB), ("r", REG_FRF_MID), ("r", REG_FRF_LSB)])
        for reg in (REG_FRF_MSB, REG_FRF_MID, REG_FRF_LSB):
            vboard.poke(reg, 0xFF)
        self.assertEqual(Vostel.get_frequency(), 1023999936.0)  # the largest read-back

    def test_spreading_factor_as_float(self):
        self.bring_up()
        for sf, value in [(9, 9.0), (20, 12.0), (1, 6.0), (7, 7.0)]:
            Vostel.set_spreading_factor(sf)
            got = Vostel.get_spreading_factor()
            self.assertEqual((type(got), got), (float, value), sf)
        for reg_value, value in [(0xF4, 15.0), (0x04, 0.0)]:  # as the chip holds it
            vboard.poke(REG_MODEM_CONFIG_2, reg_value)
            self.assertEqual(Vostel.get_spreading_factor(), value)

    def test_bandwidth_as_int(self):
        self.bring_up()
        for hz, value in [(100000, 125000), (2000000, 500000), (7800, 7800), (-5, 7800),
                          (41000, 41700), (250000, 250000)]:
            Vostel.set_bandwidth(hz)
            got = Vostel.get_bandwidth()
            self.assertEqual((type(got), got), (int, value), hz)
        for field in range(16):
            vboard.poke(REG_MODEM_CONFIG_1, (field << 4) | 0x02)
            expected = [7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000,
                        500000][field] if field < 10 else -1
            self.assertEqual(Vostel.get_bandwidth(), expected, field)


@unittest.skipUnless(vtest.HAS_READBACKS, "the Python 2.7 module has no status queries")
class Status(ModemTest):

    def test_is_transmitting(self):
        self.bring_up()
        # RegOpMode, RegIrqFlags -> result, accesses, RegIrqFlags afterwards
        cases = [
            (0x83, 0x00, True, [("r", REG_OP_MODE, 0x83)], 0x00),
            (0x87, TX_DONE, True, [("r", REG_OP_MODE, 0x87)], TX_DONE),  # mask 0x03
            (0x81, TX_DONE, False, [("r", REG_OP_MODE, 0x81), ("r", REG_IRQ_FLAGS, TX_DONE),
                                    ("w", REG_IRQ_FLAGS, TX_DONE)], 0x00),
            (0x81, TX_DONE | RX_DONE, False,
             [("r", REG_OP_MODE, 0x81), ("r", REG_IRQ_FLAGS, TX_DONE | RX_DONE),
              ("w", REG_IRQ_FLAGS, TX_DONE)], RX_DONE),
            (0x81, 0x00, False, [("r", REG_OP_MODE, 0x81), ("r", REG_IRQ_FLAGS, 0x00)], 0x00),
            (0x85, RX_DONE, False, [("r", REG_OP_MODE, 0x85), ("r", REG_IRQ_FLAGS, RX_DONE)],
             RX_DONE),
        ]
        vboard.fault(vboard.FAULT_NO_TXDONE, 1)  # a poked transmit mode stays
        # Mode 0x87 is CAD on the chip, which ends after one symbol with
        # CadDone: at SF12 on 7.8 kHz a symbol lasts half a second, long after
        # the query, however loaded the machine.
        Vostel.set_spreading_factor(12)
        Vostel.set_bandwidth(7800)
        for mode, flags, result, expected, after in cases:
            vboard.poke(REG_OP_MODE, mode)
            vboard.poke(REG_IRQ_FLAGS, flags)
            vboard.trace_clear()
            self.assertIs(Vostel.isTransmitting(), result, hex(mode))
            self.assertEqual(accesses(), expected, (hex(mode), hex(flags)))
            self.assertEqual(vboard.peek(REG_IRQ_FLAGS), after)
            vboard.poke(REG_OP_MODE, 0x81)
        # A finished transmission is reported once: the query consumed TxDone.
        vboard.poke(REG_IRQ_FLAGS, TX_DONE)
        self.assertIs(Vostel.isTransmitting(), False)
        vboard.trace_clear()
        self.assertIs(Vostel.isTransmitting(), False)
        self.assertEqual(accesses(), [("r", REG_OP_MODE, 0x81), ("r", REG_IRQ_FLAGS, 0x00)])

    def test_is_receiving(self):
        self.bring_up()
        for stat, result in [(0x10, True), (0x01, True), (0x11, True), (0x1F, True),
                             (0x0E, False), (0x00, False), (0xEE, False)]:
            vboard.poke(REG_MODEM_STAT, stat)
            vboard.trace_clear()
            self.assertIs(Vostel.isReceiving(), result, hex(stat))
            self.assertEqual(accesses(), [("r", REG_MODEM_STAT, stat)])
        # The chip shows modem clear when its modem is idle, in standby and
        # sleep as well: the query answers True there too.
        for mode in ("idle", "sleep"):
            vboard.reset()
            self.bring_up()
            getattr(Vostel, mode)()
            self.assertIs(Vostel.isReceiving(), True, mode)

    def test_false_before_init_and_after_close(self):
        for when in ("before init", "after close"):
            if when == "after close":
                self.bring_up()
                Vostel.close()
            # What the chip holds would read as transmitting and receiving.
            vboard.poke(REG_OP_MODE, 0x0B)
            vboard.poke(REG_MODEM_STAT, 0x11)
            vboard.trace_clear()
            self.assertIs(Vostel.isTransmitting(), False, when)
            self.assertIs(Vostel.isReceiving(), False, when)
            self.assertEqual(spi_count(), 0, when)


class Reset(ModemTest):

    def snapshot(self):
        regs = [vboard.peek(r) for r in range(0x01, 0x80)]
        vboard.poke(REG_OP_MODE, 0x80)  # LoRa sleep shows the LoRa page
        return regs, [vboard.peek(r) for r in range(0x01, 0x80)]

    def test_reset_leaves_the_driver_up_and_the_chip_at_reset_values(self):
        at_power_on = self.snapshot()
        vboard.reset()
        self.bring_up()
        Vostel.set_frequency(915000000)
        Vostel.set_spreading_factor(9)
        Vostel.set_bandwidth(500000)
        Vostel.set_coding_rate(8)
        Vostel.set_preamble_length(12)
        Vostel.set_sync_word(0x34)
        Vostel.enable_crc()
        Vostel.implicit_header_mode(10)
        Vostel.set_tx_power(5)
        resets = vboard.count(vboard.CNT_CHIP_RESETS)
        vboard.trace_clear()
        self.assertIsNone(Vostel.reset())
        # The pulse alone, chip deselected: nothing of bring-up is re-applied.
        cs, rst = vboard.header(25), vboard.header(17)
        self.assertEqual(vboard.line_sets(), [(cs, 1), (rst, 0), (rst, 1)])
        self.assertEqual(vboard.trace_size(), 3, "something besides the pulse")
        self.assertEqual(vboard.count(vboard.CNT_CHIP_RESETS), resets + 1)
        self.assertEqual(self.snapshot(), at_power_on)
        # Still initialised: the guarded methods run and reach the chip.
        Vostel.set_tx_power(10)
        self.assertEqual(vboard.peek(REG_PA_CONFIG), 0x88)

    def test_after_a_reset_sending_and_waiting_refuse_until_init(self):
        # The chip comes out of reset in FSK mode, and its LoRa bit changes
        # only in sleep: a packet handed to it now would never go out as
        # LoRa, and no LoRa packet would end a wait. Each says to call init()
        # and touches no register; init() makes the radio whole again.
        self.bring_up()
        self.assertIsNone(Vostel.reset())
        self.assertEqual(vboard.peek(REG_OP_MODE), 0x09)  # FSK standby, as the board's chip resets
        vboard.trace_clear()
        for name, args in (("send_packet", (b"after-reset",)), ("wait_for_packet", (10,)),
                           ("wait_for_packet", ()), ("on_receive", (lambda: None,))):
            with self.assertRaises(RuntimeError) as cm:
                getattr(Vostel, name)(*args)
            self.assertIn("FSK", str(cm.exception), name)
            self.assertIn("call init()", str(cm.exception), name)
        self.assertEqual(vboard.trace(), [])
        self.assertIsNone(Vostel.on_receive(None))  # stopping is always possible
        self.assertEqual(Vostel.init(), 1)
        vboard.trace_clear()
        Vostel.send_packet(b"after-init")
        self.assertIn(0x83, [e.value for e in vboard.trace()
                             if e.kind == vboard.EV_REG and e.write and e.reg == REG_OP_MODE])

    def test_reset_waits_for_a_transmission_in_flight(self):
        self.bring_up()
        errors = []

        def send():
            try:
                Vostel.send_packet(bytearray(b"r" * 120))
            except Exception as e:  # reported by the test below
                errors.append(e)

        vboard.trace_clear()
        sender = threading.Thread(target=send)
        sender.start()
        try:
            self.assertTrue(wait_until(lambda: vboard.peek(REG_OP_MODE) == 0x83), "no transmission")
            Vostel.reset()
        finally:
            sender.join(10)
        self.assertFalse(sender.is_alive())
        self.assertEqual(errors, [])
        trace = vboard.trace()
        rst = vboard.header(17)
        pulse = [i for i, e in enumerate(trace) if
                 (e.kind == vboard.EV_GPIO_WRITE and e.path == "/sys/class/gpio/gpio%d/value" % rst and
                  e.data == b"0") or (e.kind == vboard.EV_LINE_SET and e.line == rst and e.value == 0)]
        sent = [i for i, e in enumerate(trace) if e.kind == vboard.EV_REG and e.thread != os.getpid()]
        self.assertEqual(len(pulse), 1)
        self.assertTrue(sent and max(sent) < pulse[0], "the reset cut into the transmission")


@unittest.skipUnless(vtest.HAS_READBACKS, "the Python 2.7 module has no read-backs")
class DuringTransmission(ModemTest):

    def test_queries_answer_while_a_transmission_holds_the_driver(self):
        # The chip sets no TxDone, so the transmission holds the driver until
        # the test sets the flag itself (or the driver's bound ends it): the
        # reads come while it holds, whatever the scheduler does.
        self.bring_up()
        Vostel.set_frequency(868100000)
        errors = []

        def send():
            try:
                Vostel.send_packet(bytearray(range(200)))
            except Exception as e:  # reported by the test below
                errors.append(e)

        vboard.fault(vboard.FAULT_NO_TXDONE)
        sender = threading.Thread(target=send)
        sender.start()
        try:
            self.assertTrue(wait_until(Vostel.isTransmitting), "isTransmitting never True")
            for _ in range(50):
                self.assertEqual(Vostel.get_frequency(), 868099968.0)
                self.assertEqual(Vostel.get_bandwidth(), 125000)
                self.assertEqual(Vostel.get_spreading_factor(), 7.0)
            self.assertTrue(Vostel.isTransmitting(), "the transmission ended before the TxDone")
        finally:
            vboard.fault(vboard.FAULT_NO_TXDONE, False)
            vboard.poke(REG_IRQ_FLAGS, 0x08)  # TxDone
            sender.join(10)
        self.assertEqual(errors, [])
        self.assertEqual(vboard.count(vboard.CNT_BUS_OVERLAPS), 0)
        self.assertEqual(vboard.count(vboard.CNT_CS_HIGH_TRANSFERS), 0)


if __name__ == "__main__":
    unittest.main()
