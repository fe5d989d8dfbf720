"""The examples' account of a failed init(): from what a program can look
at, one line naming the device or line that failed and whether it was
missing, refused or busy, on either GPIO interface."""
import os
import sys
import unittest

import Vostel
import vboard
import vtest

sys.path.insert(0, os.path.join(vtest.HERE, os.pardir, os.pardir, "examples"))
import common  # noqa: E402 (the examples' own module, found above)

H = vboard.header


class Wiring(object):
    def __init__(self, spi_device="/dev/spidev0.0", cs_pin=25, rst_pin=17, irq_pin=4):
        self.spi_device, self.cs_pin, self.rst_pin, self.irq_pin = spi_device, cs_pin, rst_pin, irq_pin


class InitFailures(vtest.RadioTest):

    def told(self, wiring):
        """What an example says of init() with this wiring: init() must fail."""
        Vostel.set_pins(wiring.spi_device, wiring.cs_pin, wiring.rst_pin, wiring.irq_pin)
        code = Vostel.init()
        self.assertEqual(code, -1)
        message = common.failure(code, wiring)
        self.assertNotIn("\n", message)
        return message

    def test_each_cause_is_named(self):
        sysfs = vboard.legacy_sysfs()
        # (faults on, wiring, what the line must say)
        cases = [
            ([], Wiring("/dev/spidev7.7"), ["/dev/spidev7.7 is missing", "/dev/spidev0.0, /dev/spidev0.1"]),
            ([(vboard.FAULT_SPI_OPEN, 0)], Wiring(),
             ["/dev/spidev0.0: opening it read-write: refused (Permission denied)"]),
            ([(vboard.FAULT_SPI_OPEN, 16)], Wiring(), ["/dev/spidev0.0", "busy (Device or resource busy)"]),
            ([(vboard.FAULT_IOCTL, 0)], Wiring(), ["/dev/spidev0.0 is no spidev device"]),
        ]
        if sysfs:
            cases += [
                ([(vboard.FAULT_EXPORT, H(4))], Wiring(),
                 ["GPIO 4 (DIO0", "writing %d to /sys/class/gpio/export: busy" % H(4)]),
                ([], Wiring(cs_pin=900), ["GPIO 900 (chip select, --cs-pin) is on no GPIO chip"]),
            ]
        else:
            cases += [
                ([(vboard.FAULT_CDEV_OPEN, 0)], Wiring(), ["/dev/gpiochip0: opening it: refused"]),
                ([(vboard.FAULT_LINE_BUSY, H(17))], Wiring(),
                 ["GPIO 17 (reset, line 17 of /dev/gpiochip0", "is busy, held by a kernel driver or another"]),
                ([], Wiring(cs_pin=537, rst_pin=529, irq_pin=516),
                 ["GPIO 537 (chip select, --cs-pin) is no line of the header chip", "no legacy sysfs GPIO",
                  "give --cs-pin 25"]),
            ]
        for faults, wiring, wanted in cases:
            vboard.reset()
            for fault, arg in faults:
                vboard.fault(fault, 1, arg)
            message = self.told(wiring)
            for text in wanted:
                self.assertIn(text, message, faults)
        # The look leaves nothing behind: a line it exported is unexported.
        if sysfs:
            self.assertFalse(vboard.line_exported(H(4)))

    def test_a_kernel_number_on_a_kernel_counting_from_0_is_shown_as_the_header_number(self):
        if not vboard.legacy_sysfs() or vboard.gpio_base() != 0:
            self.skipTest("a sysfs kernel at base 0")
        message = self.told(Wiring(cs_pin=537))
        self.assertIn("537 is the kernel number a kernel counting the header from 512 gives its GPIO 25: "
                      "give --cs-pin 25", message)


if __name__ == "__main__":
    unittest.main()
