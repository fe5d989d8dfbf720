"""Bring-up and shutdown from Python, seen on the board: the files written,
the SPI transfers and the register sequence, every way bring-up can fail,
re-initialisation, close, set_pins and the register dump."""
import contextlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import Vostel
import vboard
import vtest
from test_module import assert_guarded

SPEED_HZ = 8000000 if vtest.PY2 else 5000000
INT = long if vtest.PY2 else int  # noqa: F821 (long: Python 2.7 only)

GPIO = "/sys/class/gpio/"
SPI_IOC_WR_MODE = 0x40016b01
SPI_IOC_WR_BITS_PER_WORD = 0x40016b03
SPI_IOC_WR_MAX_SPEED_HZ = 0x40046b04
REG_OP_MODE, REG_PA_CONFIG, REG_LNA, REG_VERSION = 0x01, 0x09, 0x0C, 0x42
LNA_AT_RESET = 0x20  # the chip's reset value of RegLna
# Lines are named as the module is given them, by header pin; the board
# names them by kernel number, H(pin). Without legacy sysfs GPIO the module
# requests them from the character device, where nothing is exported and
# unexported: a request and its release leave no trace but the values set.
H = vboard.header
SYSFS = vboard.legacy_sysfs()


# ---- the board's trace as comparable tuples ----------------------------------

def events():
    """("set", kernel number, level) for a line driven (a value file written,
    or a line request's values set), ("gpio", path, bytes) for any other
    sysfs write, ("spi",) for a transfer, ("r"|"w", reg, value) for a
    register access, in order."""
    out = []
    for e in vboard.trace():
        if e.kind == vboard.EV_GPIO_WRITE and e.path.endswith("/value"):
            out.append(("set", int(e.path.split("/")[-2][len("gpio"):]), int(e.data)))
        elif e.kind == vboard.EV_LINE_SET:
            out.append(("set", e.line, e.value))
        elif e.kind == vboard.EV_GPIO_WRITE:
            out.append(("gpio", e.path, e.data))
        elif e.kind == vboard.EV_SPI:
            out.append(("spi",))
        elif e.kind == vboard.EV_REG:
            out.append(("w" if e.write else "r", e.reg, e.value))
    return out


def gpio(rel, data):
    return ("gpio", GPIO + rel, data)


def access(rw, reg, value, cs=25):
    """One register access framed by its chip-select line."""
    return [("set", H(cs), 0), ("spi",), (rw, reg, value), ("set", H(cs), 1)]


def exports(pins=(25, 17, 4)):
    """The header pins bring-up took, in order: exported in sysfs; requested
    through the character device (in use now, among `pins`)."""
    if not SYSFS:
        return exported(pins)
    return [int(d) - vboard.gpio_base() for (k, p, d) in (e for e in events() if e[0] == "gpio")
            if p == GPIO + "export"]


def unexports(pins):
    if not SYSFS:
        return []
    return [gpio("unexport", str(H(p)).encode("ascii")) for p in pins]


def bring_up_trace(cs=25, rst=17, irq=4):
    t = []
    for pin, direction in ((cs, b"out"), (rst, b"out"), (irq, b"in")):
        if SYSFS:
            t += [gpio("export", str(H(pin)).encode("ascii")), gpio("gpio%d/direction" % H(pin), direction)]
    # Reset pulse with the chip deselected.
    t += [("set", H(cs), 1), ("set", H(rst), 0), ("set", H(rst), 1)]
    for step in [("r", REG_VERSION, 0x12),
                 ("w", REG_OP_MODE, 0x80),          # LoRa sleep before anything else
                 ("w", 0x0F, 0x00), ("w", 0x0E, 0x00),  # FIFO RX and TX bases
                 ("r", REG_LNA, LNA_AT_RESET), ("w", REG_LNA, LNA_AT_RESET | 0x03),
                 ("w", 0x26, 0x04),                 # RegModemConfig3: AGC on
                 ("w", REG_PA_CONFIG, 0x8F),        # PA_BOOST, 17 dBm
                 ("w", REG_OP_MODE, 0x81)]:         # standby
        t += access(step[0], step[1], step[2], cs)
    return t


def exported(pins=(25, 17, 4)):
    """The header pins among `pins` whose lines are in use (exported or
    requested)."""
    return [p for p in pins if vboard.line_exported(H(p))]


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def tasks():
    """The thread ids of this process. A thread that has ended may stay
    listed for a moment (notably under an emulator), so tests follow the
    ids of the threads they care about rather than counts."""
    return set(os.listdir("/proc/self/task"))


def wait_until(cond, bound=5.0):
    deadline = time.time() + bound
    while not cond():
        if time.time() > deadline:
            return False
        time.sleep(0.005)
    return True


WIRING_KEYS = ("VOSTEL_SIM_SPI_DEVICES", "VOSTEL_SIM_SPIDEV", "VOSTEL_SIM_NSS",
               "VOSTEL_SIM_RESET", "VOSTEL_SIM_DIO0")


@contextlib.contextmanager
def wired(**wiring):
    """A fresh board whose chip hangs on other lines or another device
    (keys: SPI_DEVICES, SPIDEV, NSS, RESET, DIO0)."""
    saved = dict((k, os.environ.get(k)) for k in WIRING_KEYS)
    for k, v in wiring.items():
        os.environ["VOSTEL_SIM_" + k] = str(v)
    vboard.reset()
    try:
        yield
    finally:
        Vostel.close()
        for k, v in saved.items():
            if v is None:
                if k in os.environ:
                    del os.environ[k]
            else:
                os.environ[k] = v
        vboard.reset()
        Vostel.set_pins("/dev/spidev0.0", 25, 17, 4)


def fresh():
    Vostel.close()
    vboard.reset()
    Vostel.set_pins("/dev/spidev0.0", 25, 17, 4)


class BringUp(vtest.RadioTest):

    def test_bring_up_trace_step_by_step(self):
        vboard.trace_clear()
        res = Vostel.init()
        self.assertIs(type(res), INT)
        self.assertEqual(res, 1)
        self.assertEqual(events(), bring_up_trace())
        self.assertEqual([vboard.line_level(H(p)) for p in (25, 17)], [1, 1])
        self.assertEqual(vboard.peek(REG_OP_MODE), 0x81)

    def test_every_transfer_is_framed_at_the_link_settings(self):
        vboard.trace_clear()
        self.assertEqual(Vostel.init(), 1)
        Vostel.set_tx_power(10)
        Vostel.receive()
        Vostel.close()
        spi = [e for e in vboard.trace() if e.kind == vboard.EV_SPI]
        regs = [e for e in vboard.trace() if e.kind == vboard.EV_REG]
        self.assertTrue(spi)
        self.assertEqual(set((e.speed_hz, e.delay_usecs, e.bits_per_word, e.len, e.cs_low)
                             for e in spi), set([(SPEED_HZ, 5, 8, 2, 1)]))
        self.assertEqual(len(regs), len(spi))  # one register per two-byte frame
        self.assertEqual(vboard.count(vboard.CNT_CS_HIGH_TRANSFERS), 0)

    def test_failed_bring_up(self):
        def set_path(p):
            return lambda: Vostel.set_pins(p)

        def switch(fault, arg=0):
            return (lambda: vboard.fault(fault, 1, arg), lambda: vboard.fault(fault, 0, 0))

        # A line that cannot be had: its export fails, or (character device)
        # another driver holds it.
        line_fault = vboard.FAULT_EXPORT if SYSFS else vboard.FAULT_LINE_BUSY
        # name, (break, repair), init's result, lines left exported, board touched
        cases = [
            ("no such device", (set_path("/dev/spidev7.0"), set_path("/dev/spidev0.0")), -1, [], False),
            ("open refused", switch(vboard.FAULT_SPI_OPEN, 13), -1, [], False),
            ("not an SPI device", (set_path("/dev/null"), set_path("/dev/spidev0.0")), -1, [], False),
            ("mode refused", switch(vboard.FAULT_IOCTL, SPI_IOC_WR_MODE), -1, [], False),
            ("word size refused", switch(vboard.FAULT_IOCTL, SPI_IOC_WR_BITS_PER_WORD), -1, [], False),
            ("clock refused", switch(vboard.FAULT_IOCTL, SPI_IOC_WR_MAX_SPEED_HZ), -1, [], False),
            ("chip-select line", switch(line_fault, H(25)), -1, [], SYSFS),
            # a line taken stays exported; a request is released with its descriptor
            ("reset line", switch(line_fault, H(17)), -1, [25] if SYSFS else [], SYSFS),
            ("DIO0 line", switch(line_fault, H(4)), -1, [25, 17] if SYSFS else [], SYSFS),
            ("no chip", switch(vboard.FAULT_NO_CHIP), -2, [], True),
            ("another chip", switch(vboard.FAULT_VERSION, 0x22), -2, [], True),
        ]
        if not SYSFS:
            cases += [
                ("gpiochip open refused", switch(vboard.FAULT_CDEV_OPEN, 13), -1, [], False),
                ("line request refused", switch(vboard.FAULT_LINE_REQUEST, 0), -1, [], False),
                # no /dev/gpiochipN and no legacy sysfs: neither interface serves
                ("no GPIO interface", switch(vboard.FAULT_CDEV_OPEN, 2), -1, [], False),
            ]
        for name, (breaks, repairs), result, left, touched in cases:
            fresh()
            fds = fd_count()
            breaks()
            vboard.trace_clear()
            res = Vostel.init()
            self.assertEqual((type(res), res), (INT, result), name)
            self.assertEqual(fd_count(), fds, name + ": a descriptor stays open")
            self.assertEqual(exported(), left, name)
            self.assertEqual(bool(events()), touched, name)
            assert_guarded(self)
            self.assert_close_touches_no_stale_descriptor(name)
            repairs()
            self.assertEqual(Vostel.init(), 1, name + ": corrected")
            Vostel.close()

    @unittest.skipUnless(SYSFS, "sysfs only: a line request is ready at once")
    def test_lines_that_come_up_slowly_after_export(self):
        # The direction and value files of a freshly exported line appear
        # some milliseconds late; bring-up retries until they open.
        vboard.fault(vboard.FAULT_SLOW_EXPORT, 1, 20)
        self.assertEqual(Vostel.init(), 1)
        self.assertEqual(exported(), [25, 17, 4])

    def test_descriptor_zero_does_not_count_as_open(self):
        code, out, err = vtest.run_script(
            "import os, Vostel\n"
            "os.close(0)  # the SPI device gets descriptor 0\n"
            "print(Vostel.init())\n"
            "try:\n"
            "    Vostel.idle()\n"
            "except RuntimeError as e:\n"
            "    print(e)\n")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines(), ["1", "Lora not initialized"])

    def assert_close_touches_no_stale_descriptor(self, name):
        # The descriptors bring-up closed are reused at once by new files;
        # close must neither close nor write to them.
        files = []
        try:
            for _ in range(8):
                fd, path = tempfile.mkstemp()
                os.unlink(path)
                files.append(fd)
            Vostel.close()
            for fd in files:
                self.assertEqual(os.fstat(fd).st_size, 0, name)
        finally:
            for fd in files:
                os.close(fd)

    def test_init_while_initialised_starts_over(self):
        self.assertEqual(Vostel.init(), 1)
        fds = fd_count()
        Vostel.set_tx_power(5)
        vboard.trace_clear()
        self.assertEqual(Vostel.init(), 1)
        self.assertEqual(events(), access("w", REG_OP_MODE, 0x80) + unexports((25, 17, 4)) +
                         bring_up_trace())
        self.assertEqual(fd_count(), fds)
        self.assertEqual(vboard.peek(REG_PA_CONFIG), 0x8F)

    def test_init_during_a_transmission_waits_for_it(self):
        # The driver lock is held for the whole transmission; a bring-up
        # that re-created the lock instead of waiting for it would reset the
        # chip under the transmission.
        self.bring_up()
        errors = []

        def send():
            try:
                Vostel.send_packet(bytearray(b"i" * 120))
            except Exception as e:  # reported by the test below
                errors.append(e)

        sender = threading.Thread(target=send)
        sender.start()
        try:
            self.assertTrue(wait_until(lambda: vboard.peek(REG_OP_MODE) == 0x83), "no transmission")
            self.assertEqual(Vostel.init(), 1)
        finally:
            sender.join(10)
        self.assertEqual(errors, [])
        trace = vboard.trace()
        sent = [i for i, e in enumerate(trace) if e.kind == vboard.EV_REG and e.thread != os.getpid()]
        # The new bring-up's reset pulse: the reset line driven low.
        shutdown = [i for i, e in enumerate(trace) if e.thread == os.getpid() and
                    ((e.kind == vboard.EV_GPIO_WRITE and e.path == GPIO + "gpio%d/value" % H(17) and
                      e.data == b"0") or
                     (e.kind == vboard.EV_LINE_SET and e.line == H(17) and e.value == 0))]
        self.assertTrue(sent and shutdown and max(sent) < shutdown[0],
                        "the bring-up cut into the transmission")

    def test_init_while_listening_stops_the_listener(self):
        self.bring_up()
        Vostel.on_receive(lambda: None)
        Vostel.on_receive(None)  # the board's own threads are running now
        before = tasks()
        Vostel.on_receive(lambda: None)
        self.assertTrue(wait_until(lambda: tasks() - before), "no listener thread")
        listener = tasks() - before
        self.assertTrue(wait_until(lambda: vboard.peek(REG_OP_MODE) == 0x85))
        self.assertEqual(Vostel.init(), 1)
        self.assertTrue(wait_until(lambda: not tasks() & listener), "the listener still runs")
        self.assertEqual(vboard.peek(REG_OP_MODE), 0x81)


# Brings the radio up with the wiring left at its defaults and reports what
# init returned, the lines it drove and the lines it holds (kernel numbers).
HEADER_SCRIPT = r"""
import json, sys
import vboard, Vostel
vboard.trace_clear()
res = Vostel.init()
held = [n for n in range(1024) if vboard.line_exported(n)]
exports = [int(d) for p, d in vboard.gpio_writes() if p == "/sys/class/gpio/export"]
sys.stderr.write(json.dumps({"res": res, "driven": sorted(set(n for n, _ in vboard.line_sets())),
                             "held": held, "exports": exports}) + "\n")
"""


class HeaderNumbers(unittest.TestCase):

    def test_default_pins_on_kernels_that_number_the_header_from_512_or_571(self):
        # Raspberry Pi OS kernels from 6.6 on number the Pi 4's header chip
        # from 512, the Pi 5's from 571: header pins 25, 17 and 4 are lines
        # base+25, base+17 and base+4, with legacy sysfs or without.
        for base, label in ((512, "pinctrl-bcm2711"), (571, "pinctrl-rp1")):
            for sysfs in ("1", "0"):
                env = {"VOSTEL_SIM_GPIO_BASE": str(base), "VOSTEL_SIM_GPIO_LABEL": label,
                       "VOSTEL_SIM_GPIO_SYSFS": sysfs}
                code, out, err = vtest.run_script(HEADER_SCRIPT, env=env)
                self.assertEqual(code, 0, err)
                report = json.loads(err.strip().splitlines()[-1])
                what = "%s, sysfs %s" % (label, sysfs)
                self.assertEqual(report["res"], 1, what)
                self.assertEqual(report["driven"], [base + 17, base + 25], what)
                self.assertEqual(report["held"], [base + 4, base + 17, base + 25], what)
                # sysfs is given the kernel numbers: 537, 529, 516 at 512.
                self.assertEqual(report["exports"], [base + 25, base + 17, base + 4] if sysfs == "1" else [],
                                 what)


class Close(vtest.RadioTest):

    def test_close_after_init(self):
        fds = fd_count()
        self.bring_up()
        self.assertIsNone(Vostel.close())
        self.assertEqual(events(), access("w", REG_OP_MODE, 0x80) + unexports((25, 17, 4)))
        self.assertEqual(fd_count(), fds)
        self.assertEqual(exported(), [])
        self.assertEqual(vboard.peek(REG_OP_MODE), 0x80)
        assert_guarded(self)

    def test_close_while_closed_unexports_the_current_pins(self):
        cases = [((), {}, [25, 17, 4]), ((), {"cs_pin": 5, "rst_pin": 6, "irq_pin": 7}, [5, 6, 7]),
                 (("/dev/spidev0.0", 0), {}, [0, 17, 4])]
        for args, kwargs, pins in cases:
            fresh()
            Vostel.set_pins(*args, **kwargs)
            vboard.trace_clear()
            fds = fd_count()
            self.assertIsNone(Vostel.close())
            self.assertEqual(events(), unexports(pins), args)
            self.assertEqual(fd_count(), fds)


class SetPins(vtest.RadioTest):

    def test_set_pins_reaches_bring_up(self):
        dev1 = "/dev/spidev0.1"
        # set_pins calls, the board's wiring, the lines bring-up exports
        cases = [
            ([((), {})], {}, [25, 17, 4]),
            ([((dev1, 5), {})], {"SPIDEV": dev1, "NSS": 5}, [5, 17, 4]),
            ([((dev1, 5, 6, 7), {})], {"SPIDEV": dev1, "NSS": 5, "RESET": 6, "DIO0": 7}, [5, 6, 7]),
            ([((), {"irq_pin": 7, "spi_device": dev1})], {"SPIDEV": dev1, "DIO0": 7}, [25, 17, 7]),
            ([((), {"spi_device": dev1, "cs_pin": 5, "rst_pin": 6, "irq_pin": 7})],
             {"SPIDEV": dev1, "NSS": 5, "RESET": 6, "DIO0": 7}, [5, 6, 7]),
            # -1 keeps a pin as it is; 0 is a line like any other
            ([((), {"rst_pin": 6}), ((), {"rst_pin": -1, "cs_pin": 0})],
             {"NSS": 0, "RESET": 6}, [0, 6, 4]),
            ([(("/dev/spidev0.0", -1, -1, 7), {})], {"DIO0": 7}, [25, 17, 7]),
            # None keeps the device path as an omitted one does: the call
            # written as help() shows it changes nothing
            ([((dev1, 5), {}), ((None, -1), {"rst_pin": 6}),
              ((), {"spi_device": None, "cs_pin": -1, "rst_pin": -1, "irq_pin": -1})],
             {"SPIDEV": dev1, "NSS": 5, "RESET": 6}, [5, 6, 4]),
        ]
        for calls, wiring, pins in cases:
            with wired(**wiring):
                for args, kwargs in calls:
                    self.assertIsNone(Vostel.set_pins(*args, **kwargs))
                vboard.trace_clear()
                self.assertEqual(Vostel.init(), 1, (calls, wiring))
                self.assertEqual(exports(pins), pins, calls)
                self.assertEqual(exported(pins), pins)
                vboard.trace_clear()
                Vostel.close()
                self.assertEqual(events(), access("w", REG_OP_MODE, 0x80, pins[0]) + unexports(pins))
                self.assertEqual(exported(pins), [])

    def test_refused_after_init_accepted_after_close(self):
        self.bring_up()
        for args, kwargs in [((), {}), (("/dev/spidev0.1", 5), {}), ((None,), {}),
                             ((), {"bogus": 1}), ((), {"irq_pin": 7})]:
            with self.assertRaises(RuntimeError) as cm:
                Vostel.set_pins(*args, **kwargs)
            self.assertEqual(str(cm.exception), "set_pins() has no effect after initialization")
        Vostel.close()
        self.assertIsNone(Vostel.set_pins(cs_pin=25))
        vboard.trace_clear()
        self.assertEqual(Vostel.init(), 1)  # the refused calls changed nothing
        self.assertEqual(exports(), [25, 17, 4])

    def test_argument_errors_change_nothing(self):
        for args, kwargs in [((5,), {}), ((), {"spi_device": b"/dev/spidev0.1" if not vtest.PY2 else 5}),
                             ((), {"cs_pin": "5"}), ((), {"cs_pin": None}),
                             (("/dev/spidev0.1", 1, 2, 3, 4), {}), ((), {"pin": 3}),
                             ((), {"cs_pin": 2 ** 40})]:
            self.assertRaises((TypeError, OverflowError), Vostel.set_pins, *args, **kwargs)
        for key in ("cs_pin", "rst_pin", "irq_pin"):
            for value in (2 ** 31, -2 ** 31 - 1, 2 ** 63):
                with self.assertRaises(OverflowError) as cm:
                    Vostel.set_pins(**{key: value})
                self.assertEqual(str(cm.exception), vtest.TARGET_OVERFLOW, (key, value))
        if vtest.PY2:
            # A unicode path goes through the ASCII codec, as the README says.
            self.assertRaises(UnicodeEncodeError, Vostel.set_pins, u"/dev/spid\xe9v")
        vboard.trace_clear()
        self.assertEqual(Vostel.init(), 1)
        self.assertEqual(exports(), [25, 17, 4])

    def test_device_path_length(self):
        longest = "/dev/spidev" + "9" * 68  # 79 characters and the terminator fill the name
        self.assertEqual(len(longest), 79)
        with wired(SPI_DEVICES="/dev/spidev0.0:" + longest, SPIDEV=longest):
            self.assertIsNone(Vostel.set_pins(longest))
            self.assertEqual(Vostel.init(), 1)
            Vostel.close()
            for path in (longest + "9", longest + "9" * 200):
                self.assertRaises(ValueError, Vostel.set_pins, path)
                self.assertRaises(ValueError, Vostel.set_pins, path, 5)  # nothing of it applies
                try:
                    Vostel.set_pins(spi_device=path)
                except ValueError as e:
                    self.assertTrue(str(e))
                else:
                    self.fail("a %d-character path was accepted" % len(path))
            vboard.trace_clear()
            self.assertEqual(Vostel.init(), 1)  # the 79-character path and line 25 still hold
            self.assertEqual(exports(), [25, 17, 4])


# Lists the descriptors it was started with that are eventfds, as every one
# of the board's virtual files is. It runs without the board, so it makes
# none of its own.
INHERITED_SCRIPT = r"""
import os
found = []
for name in os.listdir("/proc/self/fd"):
    try:
        if "eventfd" in os.readlink("/proc/self/fd/" + name):
            found.append(int(name))
    except OSError:  # the listing's own descriptor, closed by now
        pass
print(" ".join(str(n) for n in sorted(found)))
"""


class Descriptors(vtest.RadioTest):

    def test_no_descriptor_reaches_a_started_program(self):
        fd, script = tempfile.mkstemp(suffix=".py")
        os.write(fd, INHERITED_SCRIPT.encode("ascii"))
        os.close(fd)
        out_path = script + ".out"
        env = dict(os.environ)
        del env["LD_PRELOAD"]

        def with_subprocess():
            return subprocess.check_output([sys.executable, script], close_fds=False, env=env,
                                           universal_newlines=True)

        def with_os_system():
            # Neither the shell nor the program is on the board (under an
            # emulator the shell is the host's, which cannot load the
            # target's board library).
            preload = os.environ.pop("LD_PRELOAD")
            try:
                status = os.system("'%s' '%s' > '%s'" % (sys.executable, script, out_path))
            finally:
                os.environ["LD_PRELOAD"] = preload
            self.assertEqual(status, 0)
            with open(out_path) as f:
                return f.read()
        try:
            self.assertEqual(Vostel.init(), 1)
            Vostel.wait_for_packet(0)  # the DIO0 line's edge file too
            for name, start in (("subprocess, close_fds=False", with_subprocess),
                                ("os.system", with_os_system)):
                self.assertEqual(start().strip(), "", name + ": descriptors inherited")
            Vostel.close()
            # The files opened for a moment too: export, direction, edge, unexport.
            self.assertEqual(vboard.count(vboard.CNT_OPEN_INHERITABLE), 0)
        finally:
            for p in (script, out_path):
                if os.path.exists(p):
                    os.unlink(p)


DUMP_SCRIPT = r"""
import json, sys
import vboard, Vostel
try:
    from StringIO import StringIO
except ImportError:
    from io import StringIO
assert Vostel.init() == 1
peek = [vboard.peek(r) for r in range(0x26)]
captured, real = StringIO(), sys.stdout
sys.stdout = captured
res = Vostel.lora_dump_register()
sys.stdout = real
sys.stderr.write(json.dumps({"res": repr(res), "captured": captured.getvalue(),
                             "peek": peek}) + "\n")
"""


class Dump(unittest.TestCase):

    @unittest.skipUnless(vtest.HAS_READBACKS, "the Python 2.7 module has no register dump")
    def test_dump_goes_to_the_process_standard_output(self):
        code, out, err = vtest.run_script(DUMP_SCRIPT)
        self.assertEqual(code, 0, err)
        report = json.loads(err.strip().splitlines()[-1])
        self.assertEqual(report["res"], "None")
        self.assertEqual(report["captured"], "")  # sys.stdout does not see it
        peek = report["peek"]
        peek[0x0D] = (peek[0x0D] + 1) & 0xFF  # the dump's read of RegFifo moved the FIFO pointer
        self.assertEqual(out, "".join("%02x -> %02x\n" % (r, v) for r, v in enumerate(peek)))
        self.assertEqual(len(out.splitlines()), 38)


if __name__ == "__main__":
    unittest.main()
