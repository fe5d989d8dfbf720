"""The examples' account of a failed init(): from what a program can look
at, one line naming the device or line that failed and whether it was
missing, refused or busy, on either GPIO interface."""
import json
import os
import re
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


# The header chip as each side finds it, on a board whose header chip has
# the label given, at base 512: the module's bring-up on the default pins
# (offsets 25, 17, 4 on the header chip), and the examples' own lookup of
# GPIO 25 on either interface.
HEADER_LOOKUP = r"""
import json, os, sys
sys.path.insert(0, %r)
import common, vboard, Vostel
sysfs = vboard.legacy_sysfs()
if sysfs:
    number = common.sysfs_number(25, common.sysfs_chips())
    examples = None if number is None else number - vboard.gpio_base()
else:
    chip = common.header_chip(common.cdev_chips(), lambda c: c[2])
    examples = None if chip is None else 25
up = Vostel.init() == 1
exported = [p for p in range(64) if sysfs and vboard.line_exported(vboard.header(p))]
Vostel.close()
print(json.dumps({"module": up, "exported": exported, "examples": examples}))
"""


def module_header_labels():
    """The labels the module takes for the header chip, from its source."""
    with open(os.path.join(vtest.HERE, os.pardir, os.pardir, "src", "gpio_lines.cpp")) as f:
        source = f.read()
    table = re.search(r"kHeaderLabels\[\]\s*=\s*\{([^}]*)\}", source).group(1)
    return re.findall(r'"([^"]+)"', table)


class HeaderChipAgrees(unittest.TestCase):
    """examples/common.py keeps its own copy of the header chips the module
    knows and of how it finds a pin: both must find the same line."""

    def test_the_examples_find_the_header_chip_as_the_module_does(self):
        labels = sorted(set(module_header_labels()) | set(common.HEADER_LABELS)) + ["gpio-mockup-A"]
        examples_dir = os.path.join(vtest.HERE, os.pardir, os.pardir, "examples")
        for sysfs in ("1", "0"):
            for label in labels:
                code, out, err = vtest.run_script(HEADER_LOOKUP % examples_dir, env={
                    "VOSTEL_SIM_GPIO_LABEL": label, "VOSTEL_SIM_GPIO_BASE": "512",
                    "VOSTEL_SIM_GPIO_SYSFS": sysfs})
                self.assertEqual(code, 0, err)
                res = json.loads(out.strip().splitlines()[-1])
                where = "label %s, legacy sysfs %s" % (label, sysfs)
                self.assertEqual(res["module"], res["examples"] is not None, where)
                if sysfs == "1" and res["module"]:
                    self.assertEqual(res["examples"], 25, where)


if __name__ == "__main__":
    unittest.main()
