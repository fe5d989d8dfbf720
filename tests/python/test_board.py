"""The virtual board seen from a Python program: the sysfs GPIO tree and
poll on a value descriptor, the spidev device through fcntl.ioctl, and the
helper module's view of what crossed the board."""
import array
import ctypes
import errno
import fcntl
import os
import select
import struct
import threading
import time
import unittest

import vboard
from vtest import write_file

# Lines by kernel number: header pins 22 and 25 on the board's header chip.
LINE = vboard.header(22)
SPIDEV = "/dev/spidev0.0"
NSS = vboard.header(25)
NO_SYSFS = "this board has no legacy sysfs GPIO (export, unexport)"
SPI_IOC_WR_MODE = 0x40016b01
SPI_IOC_WR_BITS_PER_WORD = 0x40016b03
SPI_IOC_WR_MAX_SPEED_HZ = 0x40046b04
SPI_IOC_MESSAGE_1 = 0x40206b00
SPI_NO_CS = 0x40


def line_file(pin, name):
    return "/sys/class/gpio/gpio%d/%s" % (pin, name)


def export(pin):
    write_file("/sys/class/gpio/export", str(pin))


class BoardTest(unittest.TestCase):

    def setUp(self):
        vboard.reset()

    def tearDown(self):
        vboard.reset()


@unittest.skipUnless(vboard.legacy_sysfs(), NO_SYSFS)
class AValueDescriptorPolledForARisingEdge(BoardTest):

    def setUp(self):
        BoardTest.setUp(self)
        export(LINE)
        write_file(line_file(LINE, "edge"), "rising")
        self.fd = os.open(line_file(LINE, "value"), os.O_RDONLY)
        os.lseek(self.fd, 0, os.SEEK_SET)
        self.assertEqual(os.read(self.fd, 80), b"0\n")
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLPRI | select.POLLERR)

    def tearDown(self):
        os.close(self.fd)
        BoardTest.tearDown(self)

    def later(self, seconds, fn):
        t = threading.Timer(seconds, fn)
        t.start()
        self.addCleanup(t.join)

    def test_wakes_with_pollpri_when_the_board_raises_the_line(self):
        self.later(0.05, lambda: vboard.drive(LINE, 1))
        start = time.time()
        events = self.poller.poll(5000)
        self.assertLess(time.time() - start, 4.0)
        self.assertEqual(len(events), 1)
        fd, revents = events[0]
        self.assertEqual(fd, self.fd)
        self.assertTrue(revents & select.POLLPRI)
        os.lseek(self.fd, 0, os.SEEK_SET)
        self.assertEqual(os.read(self.fd, 80), b"1\n")
        self.assertEqual(self.poller.poll(0), [], "quiet again once read")

    def test_times_out_on_time_when_nothing_comes(self):
        start = time.time()
        self.assertEqual(self.poller.poll(150), [])
        elapsed = time.time() - start
        self.assertGreaterEqual(elapsed, 0.14)
        self.assertLess(elapsed, 3.0)

    def test_select_sees_the_edge_as_exceptional(self):
        self.assertEqual(select.select([], [], [self.fd], 0.05), ([], [], []))
        self.later(0.05, lambda: vboard.drive(LINE, 1))
        self.assertEqual(select.select([], [], [self.fd], 5.0), ([], [], [self.fd]))

    def test_epoll_sees_the_edge_too(self):
        ep = select.epoll()
        self.addCleanup(ep.close)
        ep.register(self.fd, select.EPOLLPRI | select.EPOLLERR | select.EPOLLET)
        self.assertEqual(ep.poll(0.05), [])
        self.later(0.05, lambda: vboard.drive(LINE, 1))
        events = ep.poll(5.0)
        self.assertEqual(len(events), 1)
        self.assertEqual(events[0][0], self.fd)
        self.assertTrue(events[0][1] & select.EPOLLPRI)

    def test_a_falling_edge_does_not_wake_it(self):
        vboard.drive(LINE, 1)
        os.lseek(self.fd, 0, os.SEEK_SET)
        os.read(self.fd, 80)
        self.later(0.02, lambda: vboard.drive(LINE, 0))
        self.assertEqual(self.poller.poll(200), [])


@unittest.skipUnless(vboard.legacy_sysfs(), NO_SYSFS)
class TheSysfsTreeThroughPythonFileObjects(BoardTest):

    def test_export_twice_fails_with_ebusy_and_the_value_reads_as_text(self):
        self.assertFalse(os.path.exists(line_file(LINE, "value")))
        export(LINE)
        self.assertTrue(os.path.exists(line_file(LINE, "value")))
        self.assertTrue(os.path.isdir("/sys/class/gpio/gpio%d" % LINE))
        try:
            export(LINE)
            self.fail("exported twice")
        except OSError as e:
            self.assertEqual(e.errno, errno.EBUSY)
        self.assertTrue(os.access(line_file(LINE, "value"), os.F_OK))
        f = open(line_file(LINE, "direction"))
        self.assertEqual(f.read(), "in\n")
        f.close()
        vboard.drive(LINE, 1)
        f = open(line_file(LINE, "value"), "rb")
        self.assertEqual(f.read(), b"1\n")
        f.close()


@unittest.skipUnless(vboard.legacy_sysfs(), NO_SYSFS)
class TheChipThroughRawSpidev(BoardTest):

    def test_register_0x42_reads_0x12_with_chip_select_low(self):
        spi = os.open(SPIDEV, os.O_RDWR)
        self.addCleanup(os.close, spi)
        fcntl.ioctl(spi, SPI_IOC_WR_MODE, struct.pack("B", SPI_NO_CS))
        fcntl.ioctl(spi, SPI_IOC_WR_BITS_PER_WORD, struct.pack("B", 8))
        fcntl.ioctl(spi, SPI_IOC_WR_MAX_SPEED_HZ, struct.pack("I", 5000000))
        export(NSS)
        write_file(line_file(NSS, "direction"), "high")
        nss = os.open(line_file(NSS, "value"), os.O_WRONLY)
        self.addCleanup(os.close, nss)

        tx = ctypes.create_string_buffer(b"\x42\x00", 2)
        rx = ctypes.create_string_buffer(2)
        xfer = array.array("B", struct.pack("QQIIHBBBBBB", ctypes.addressof(tx), ctypes.addressof(rx),
                                     2, 5000000, 5, 8, 0, 0, 0, 0, 0))
        for level in (b"0", None, b"1"):
            if level is None:
                self.assertEqual(fcntl.ioctl(spi, SPI_IOC_MESSAGE_1, xfer), 2)
            else:
                os.lseek(nss, 0, os.SEEK_SET)
                os.write(nss, level)
        self.assertEqual(bytearray(rx.raw)[1], 0x12)
        self.assertEqual(vboard.count("CS_HIGH_TRANSFERS"), 0)
        self.assertEqual(vboard.reg_reads(), [(0x42, 0x12)])


class TheHelperModule(BoardTest):

    @unittest.skipUnless(vboard.legacy_sysfs(), NO_SYSFS)
    def test_reports_what_crossed_the_board(self):
        export(LINE)
        write_file(line_file(LINE, "direction"), "out")
        self.assertEqual(vboard.gpio_writes(),
                         [("/sys/class/gpio/export", str(LINE).encode("ascii")),
                          ("/sys/class/gpio/gpio%d/direction" % LINE, b"out")])
        self.assertEqual(vboard.line_level(LINE), 0)
        self.assertEqual(vboard.count("OPEN"), 2)
        self.assertEqual(vboard.count(vboard.CNT_WRITE), 2)
        self.assertEqual(vboard.spi_transfers(), [])

    def test_faults_by_name_and_injected_packets(self):
        vboard.fault("SPI_OPEN", True, errno.EACCES)
        try:
            os.open(SPIDEV, os.O_RDWR)
            self.fail("the device opened")
        except OSError as e:
            self.assertEqual(e.errno, errno.EACCES)
        self.assertFalse(vboard.inject_packet(b"abc"), "the chip is not listening")
        vboard.poke(0x01, 0x80)
        vboard.poke(0x01, 0x85)
        self.assertTrue(vboard.inject_packet(bytearray(b"abc"), rssi=-70, snr=6))
        self.assertEqual([vboard.fifo_peek(i) for i in range(3)], [0x61, 0x62, 0x63])
        self.assertEqual(vboard.peek(0x13), 3)


if __name__ == "__main__":
    unittest.main()
