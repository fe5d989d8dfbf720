"""The board that leaves GPIO to the kernel (VOSTEL_SIM_GPIO=kernel): it
plays the spidev device and the chip, and the chip's pins are lines of a
gpio-sim chip. Here a directory laid out as gpio-sim's device directory
(sim_gpioN/value and pull) stands in for the kernel's chip; the kernel
stage (tools/kernel-test) runs the module on a real one."""
import array
import ctypes
import fcntl
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import vboard

SPIDEV = "/dev/spidev0.0"
NSS, RESET, DIO0 = 25, 17, 4
SPI_IOC_MESSAGE_1 = 0x40206b00
REG_OP_MODE, REG_DIO_MAPPING_1, REG_VERSION = 0x01, 0x40, 0x42
REG_FIFO, REG_FIFO_ADDR_PTR, REG_PAYLOAD_LENGTH = 0x00, 0x0D, 0x22
LORA_SLEEP, LORA_STANDBY, LORA_TX = 0x80, 0x81, 0x83
DIO0_TX_DONE = 0x40
OP_MODE_AT_RESET = 0x09


class KernelGpio(unittest.TestCase):

    def setUp(self):
        self.chip = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.chip)
        for offset, level in ((NSS, 1), (RESET, 1), (DIO0, 0)):
            os.mkdir(self.line(offset))
            self.set_value(offset, level)
            self.set_file(offset, "pull", "pull-down")
        os.environ["VOSTEL_SIM_GPIO"] = "kernel"
        os.environ["VOSTEL_SIM_GPIO_KERNEL_CHIP"] = self.chip
        self.addCleanup(vboard.reset)
        self.addCleanup(os.environ.pop, "VOSTEL_SIM_GPIO_KERNEL_CHIP")
        self.addCleanup(os.environ.pop, "VOSTEL_SIM_GPIO")
        vboard.reset()
        self.spi = os.open(SPIDEV, os.O_RDWR)
        self.addCleanup(os.close, self.spi)

    def line(self, offset):
        return os.path.join(self.chip, "sim_gpio%d" % offset)

    def set_file(self, offset, name, text):
        with open(os.path.join(self.line(offset), name), "w") as f:
            f.write(text + "\n")

    def set_value(self, offset, level):
        self.set_file(offset, "value", str(level))

    def pull(self, offset):
        with open(os.path.join(self.line(offset), "pull")) as f:
            return f.read().strip()

    def access(self, reg, value=0, write=False):
        tx = ctypes.create_string_buffer(struct.pack("BB", reg | (0x80 if write else 0), value), 2)
        rx = ctypes.create_string_buffer(2)
        xfer = array.array("B", struct.pack("QQIIHBBBBBB", ctypes.addressof(tx), ctypes.addressof(rx),
                                            2, 1000000, 0, 8, 0, 0, 0, 0, 0))
        self.assertEqual(fcntl.ioctl(self.spi, SPI_IOC_MESSAGE_1, xfer), 2)
        return bytearray(rx.raw)[1]

    def test_the_chip_answers_only_while_the_kernel_shows_nss_low_and_reset_high(self):
        # (NSS, RESET) as the kernel's lines show them, what a read of the
        # version register gives, transfers counted with NSS high
        for nss, reset, version, cs_high in ((1, 1, 0, 1), (0, 1, 0x12, 0), (0, 0, 0, 0), (0, 1, 0x12, 0)):
            before = vboard.count("CS_HIGH_TRANSFERS")
            self.set_value(NSS, nss)
            self.set_value(RESET, reset)
            self.assertEqual(self.access(REG_VERSION), version, (nss, reset))
            self.assertEqual(vboard.count("CS_HIGH_TRANSFERS") - before, cs_high, (nss, reset))

    def test_reset_low_at_a_transfer_brings_back_the_power_on_registers(self):
        self.set_value(NSS, 0)
        self.access(REG_OP_MODE, LORA_SLEEP, write=True)
        self.assertEqual(self.access(REG_OP_MODE), LORA_SLEEP)
        self.set_value(RESET, 0)
        self.access(REG_VERSION)
        self.set_value(RESET, 1)
        self.assertEqual(self.access(REG_OP_MODE), OP_MODE_AT_RESET)

    def test_dio0_reaches_the_kernels_line_through_its_pull(self):
        vboard.set_time_scale(0.01)
        self.addCleanup(vboard.set_time_scale, 1)
        self.set_value(NSS, 0)
        self.access(REG_OP_MODE, LORA_SLEEP, write=True)
        self.access(REG_OP_MODE, LORA_STANDBY, write=True)
        self.access(REG_DIO_MAPPING_1, DIO0_TX_DONE, write=True)
        self.access(REG_FIFO_ADDR_PTR, 0, write=True)
        self.access(REG_FIFO, 0x55, write=True)
        self.access(REG_PAYLOAD_LENGTH, 1, write=True)
        self.assertEqual(self.pull(DIO0), "pull-down")
        self.access(REG_OP_MODE, LORA_TX, write=True)
        deadline = time.time() + 10
        while self.pull(DIO0) != "pull-up" and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.pull(DIO0), "pull-up")

    def test_the_gpio_paths_are_the_kernels(self):
        # What this machine's kernel answers, from a process without the board.
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        paths = ["/dev/gpiochip0", "/sys/class/gpio/export", "/sys/class/gpio/gpiochip0"]
        script = "import os, sys; print([os.path.exists(p) for p in sys.argv[1:]])"
        real = subprocess.check_output([sys.executable, "-c", script] + paths, env=env)
        self.assertEqual(str([os.path.exists(p) for p in paths]), real.decode("ascii").strip())
        self.assertTrue(os.path.exists(SPIDEV))


if __name__ == "__main__":
    unittest.main()
