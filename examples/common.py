"""What the examples share: the command-line options for the radio settings
and the wiring, checked before the radio is touched, bringing the radio up
with a readable message when that fails, and printing a packet.

Both sides of a link must use the same frequency, spreading factor,
bandwidth and sync word, or they do not hear each other.
"""

from __future__ import print_function

import argparse
import decimal
import errno
import fcntl
import math
import os
import re
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# The SX1276's synthesizer covers three bands; the module sets any frequency
# into its 24-bit register, but the chip is only specified inside these.
# (The SX1277 has the same bands; the SX1278 and SX1279 cover parts of them.)
BANDS_MHZ = ((137, 175), (410, 525), (862, 1020))
# The bandwidths the SX1276 has; any other request is rounded up to the next.
BANDWIDTHS_HZ = (7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000, 500000)
# The module clamps the power on PA_BOOST to this range.
TX_POWER_DBM = (2, 17)
# The carrier frequency is set in steps of the 32 MHz crystal / 2^19.
CRYSTAL_HZ = 32000000
FRF_SHIFT = 19
PAYLOAD_MAX = 255
# wait_for_packet takes its time-out in milliseconds, as a 32-bit int;
# GPIO numbers and the other settings are 32-bit ints too.
INT32_MAX = 2 ** 31 - 1
LONGEST_WAIT_S = INT32_MAX / 1000.0
DEFAULT_SPI_DEVICE = "/dev/spidev0.0"

HZ_EXAMPLE = "the unit is Hz unless one is given: 868100000, 868100k or 868.1M"
README_SPI = 'README.md, "Enabling SPI and access without root"'


def refuse(message):
    """A mistake on the command line: one line on stderr, exit status 2."""
    sys.stderr.write("%s: error: %s (see --help)\n" % (os.path.basename(sys.argv[0]), message))
    sys.exit(2)


class Parser(argparse.ArgumentParser):
    """argparse, whose errors are one line (the usage is in --help)."""

    def error(self, message):
        refuse(message)

    def parse_args(self, *args, **kwargs):
        parsed = argparse.ArgumentParser.parse_args(self, *args, **kwargs)
        if hasattr(parsed, "cs_pin"):
            check_roles(parsed)
        return parsed


# ---- values of the options: each either converts its text or refuses it
# with a message naming the range (argparse puts the option name before it).

_QUANTITY = re.compile(r"^([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*([A-Za-z]*)$")
_UNIT = {"": 1, "hz": 1, "k": 10 ** 3, "khz": 10 ** 3, "m": 10 ** 6, "mhz": 10 ** 6,
         "g": 10 ** 9, "ghz": 10 ** 9}


def _hertz(text):
    """A number of Hz with an optional unit (k, M, G, with or without Hz), as
    a Decimal, exact as typed."""
    m = _QUANTITY.match(text.strip())
    if not m or m.group(2).lower() not in _UNIT:
        raise argparse.ArgumentTypeError("%r is not a number of Hz; %s" % (text, HZ_EXAMPLE))
    try:
        return decimal.Decimal(m.group(1)) * _UNIT[m.group(2).lower()]
    except (ArithmeticError, ValueError):
        raise argparse.ArgumentTypeError("%r is not a number of Hz; %s" % (text, HZ_EXAMPLE))


def _shown_hz(hz):
    if abs(hz) >= 10 ** 12:
        return "%.3e Hz" % hz
    return "%s Hz" % (int(hz) if hz == hz.to_integral_value() else hz)


def _in_band(hz):
    return any(lo * 10 ** 6 <= hz <= hi * 10 ** 6 for lo, hi in BANDS_MHZ)


def frequency(text):
    hz = _hertz(text)
    if not _in_band(hz):
        # MHz typed by habit: say what was probably meant.
        hint = HZ_EXAMPLE
        if _in_band(hz * 10 ** 6):
            hint = "the unit is Hz unless one is given: did you mean %sM?" % text.strip()
        raise argparse.ArgumentTypeError(
            "%s is outside the SX1276's bands, %s MHz; %s"
            % (_shown_hz(hz), ", ".join("%d-%d" % band for band in BANDS_MHZ), hint))
    return int(hz.to_integral_value(decimal.ROUND_HALF_EVEN))


def bandwidth(text):
    hz = _hertz(text)
    if hz <= 0 or hz > BANDWIDTHS_HZ[-1]:
        raise argparse.ArgumentTypeError(
            "%s: a bandwidth is more than 0 and at most %d Hz; the SX1276 has %s Hz (others are "
            "rounded up to the next)" % (_shown_hz(hz), BANDWIDTHS_HZ[-1],
                                         ", ".join(str(b) for b in BANDWIDTHS_HZ)))
    return int(hz.to_integral_value(decimal.ROUND_CEILING))


def integer(low, high, what, base=10):
    """A type for an int from low to high; what says what it is, for the
    message. base 0 takes 0x12 and 0o22 as well."""
    def convert(text):
        try:
            value = int(text, base)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            raise argparse.ArgumentTypeError("%r: %s" % (text, what))
        return value
    return convert


def seconds(text):
    """A duration in seconds: 0 or more, short enough for a time-out."""
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or math.isnan(value) or not 0 <= value <= LONGEST_WAIT_S:
        raise argparse.ArgumentTypeError("%r: seconds from 0 to %d" % (text, LONGEST_WAIT_S))
    return value


count = integer(0, INT32_MAX, "a count is 1 or more, or 0 for no end")


def wait_ms(timeout_s):
    """The time-out for wait_for_packet: -1 (no limit) for 0 seconds."""
    return int(round(timeout_s * 1000)) if timeout_s > 0 else -1


def parser(description):
    p = Parser(description=description)
    radio = p.add_argument_group("radio settings (the same on both sides)")
    radio.add_argument("--frequency", type=frequency, default=868100000, metavar="HZ",
                       help="carrier frequency in Hz, or with a unit: 868100000, 868100k, 868.1M; "
                       "within %s MHz (default: %%(default)s)"
                       % ", ".join("%d-%d" % band for band in BANDS_MHZ))
    radio.add_argument("--sf", type=int, default=7, choices=range(7, 13), metavar="7..12",
                       help="spreading factor (default: %(default)s)")
    radio.add_argument("--bandwidth", type=bandwidth, default=125000, metavar="HZ",
                       help="signal bandwidth in Hz (or 125k), one of %s; others are rounded up "
                       "(default: %%(default)s)" % ", ".join(str(b) for b in BANDWIDTHS_HZ))
    radio.add_argument("--sync-word", type=integer(0, 0xFF, "a sync word is one byte, 0x00..0xff", 0),
                       default=0x12, metavar="BYTE",
                       help="sync word, one byte (default: 0x12, private networks)")
    radio.add_argument("--tx-power", type=integer(TX_POWER_DBM[0], TX_POWER_DBM[1],
                                                  "transmit power is %d..%d dBm" % TX_POWER_DBM),
                       default=17, metavar="DBM",
                       help="transmit power in dBm, %d..%d (default: %%(default)s)" % TX_POWER_DBM)
    wiring = p.add_argument_group("wiring")
    wiring.add_argument("--spi-device", default=DEFAULT_SPI_DEVICE, metavar="PATH",
                        help="spidev device of the radio (default: %(default)s)")
    gpio = integer(0, INT32_MAX, "GPIO numbers are 0 to %d" % INT32_MAX)
    wiring.add_argument("--cs-pin", type=gpio, default=25, metavar="GPIO",
                        help="GPIO number of the radio's chip select, NSS (default: %(default)s)")
    wiring.add_argument("--rst-pin", type=gpio, default=17, metavar="GPIO",
                        help="GPIO number of the radio's reset (default: %(default)s)")
    wiring.add_argument("--irq-pin", type=gpio, default=4, metavar="GPIO",
                        help="GPIO number of the radio's DIO0 (default: %(default)s)")
    return p


# ---- what the radio uses ----------------------------------------------------

def tuned_frequency(hz):
    """The frequency the module sets for a request: the register holds
    whole steps of CRYSTAL_HZ / 2^FRF_SHIFT, rounded down."""
    frf = (hz << FRF_SHIFT) // CRYSTAL_HZ
    return (frf * CRYSTAL_HZ) >> FRF_SHIFT


def used_bandwidth(hz):
    """The bandwidth the module sets for a request: the next at or above."""
    return next((b for b in BANDWIDTHS_HZ if hz <= b), BANDWIDTHS_HZ[-1])


def describe(radio, args):
    """The settings as the radio uses them: frequency, spreading factor and
    bandwidth read back from the chip where the module can (Python 3), else
    what the module's rounding gives (Python 2.7, whose module has no
    read-backs); the sync word and the power as given, which the module sets
    as they are (the command line refuses what it would cut or clamp) and
    cannot read back."""
    if hasattr(radio, "get_frequency"):
        hz, bw, sf = radio.get_frequency(), radio.get_bandwidth(), int(radio.get_spreading_factor())
    else:
        hz, bw, sf = tuned_frequency(args.frequency), used_bandwidth(args.bandwidth), args.sf
    return "%.3f MHz, SF%d, %g kHz, sync word 0x%02x, %d dBm" % (
        hz / 1e6, sf, bw / 1e3, args.sync_word, args.tx_power)


# ---- bringing the radio up --------------------------------------------------

SYSFS_GPIO = "/sys/class/gpio"
SYSFS_EXPORT = SYSFS_GPIO + "/export"
SYSFS_UNEXPORT = SYSFS_GPIO + "/unexport"
# The pin controllers whose one chip carries the whole 40-pin header, as the
# module knows them: a number no chip covers is an offset on that chip.
HEADER_LABELS = ("pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1", "300b000.pinctrl",
                 "1c20800.pinctrl")
# Where Raspberry Pi OS kernels from 6.6 on start the header chip's numbers.
KERNEL_BASES = (512, 571)

# The kernel's ioctls used to look, as <linux/spi/spidev.h> and
# <linux/gpio.h> define them: read the SPI mode; a chip's info; a line's
# info (uAPI v2); a line request (v2), made with no direction, which leaves
# the line as it is.
SPI_IOC_RD_MODE = 0x80016B01
GPIO_GET_CHIPINFO_IOCTL = 0x8044B401
GPIO_V2_GET_LINEINFO_IOCTL = 0xC100B405
GPIO_V2_GET_LINE_IOCTL = 0xC250B407
CHIPINFO_SIZE, LINEINFO_SIZE = 68, 256
# struct gpio_v2_line_request: offsets[64], consumer, config (272 bytes,
# all zero: no flags, no attributes), num_lines, event_buffer_size,
# padding[5], fd.
LINE_REQUEST = "=64I32s272sII5Ii"
LINE_FLAG_USED = 1
NAME_SIZE = 32


def roles(args):
    return (("chip select", "--cs-pin", args.cs_pin), ("reset", "--rst-pin", args.rst_pin),
            ("DIO0", "--irq-pin", args.irq_pin))


def check_roles(args):
    """Refuses a GPIO line named for two of the radio's pins (as numbers, or
    as the same kernel line where sysfs tells the chips' bases)."""
    chips = sysfs_chips()
    taken = []
    for role, option, pin in roles(args):
        line = sysfs_number(pin, chips)
        for other_option, other_pin, other_line in taken:
            if pin == other_pin:
                named = "%s and %s both name GPIO %d" % (other_option, option, pin)
            elif line is not None and line == other_line:
                named = "%s %d and %s %d name the same line, kernel number %d" % (
                    other_option, other_pin, option, pin, line)
            else:
                continue
            refuse("%s: chip select, reset and DIO0 need a line each" % named)
        taken.append((option, pin, line))


def entries(directory, prefix, names):
    """The paths in `directory` whose names start with `prefix`; where the
    directory shows none (a container may serve lookups by name only), those
    of the kernel's usual `names` that exist."""
    try:
        found = [n for n in os.listdir(directory) if n.startswith(prefix)]
    except OSError:
        found = []
    if not found:
        found = [n for n in names if os.path.exists(os.path.join(directory, n))]
    return sorted(os.path.join(directory, n) for n in found)


def spi_devices():
    return entries("/dev", "spidev", ["spidev%d.%d" % (b, c) for b in range(8) for c in range(4)])


def shown_path(path):
    """A path as short as it can be shown: relative to here when under it."""
    path = os.path.abspath(path)
    rel = os.path.relpath(path)
    return path if rel.startswith(os.pardir) else rel


def interpreter():
    """How a shell starts this very interpreter: pythonN or pythonN.M where
    the first of that name on PATH is it, else its path."""
    here = os.path.realpath(sys.executable)
    for name in ("python%d" % sys.version_info[0], "python%d.%d" % sys.version_info[:2]):
        for d in os.environ.get("PATH", "").split(os.pathsep):
            candidate = os.path.join(d or os.curdir, name)
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                if os.path.realpath(candidate) == here:
                    return name
                break  # the shell would start that one
    return sys.executable


def quoted(word):
    """A word as a shell takes it back unchanged."""
    if word and re.match(r"^[-A-Za-z0-9_./=:,+@%]+$", word):
        return word
    return "'%s'" % word.replace("'", "'\\''")


def on_the_virtual_board():
    """The command that runs this example, with the options it was given, on
    the virtual board."""
    return " ".join([shown_path(os.path.join(HERE, os.pardir, "tools", "vostel-sim")), "--",
                     quoted(interpreter()), quoted(shown_path(sys.argv[0]))] +
                    [quoted(a) for a in sys.argv[1:]])


def build_hint():
    """The one command that builds the module for this interpreter into the
    tree's build (the others it builds for stay), and tries it."""
    return "%s --python %s ping_pong" % (shown_path(os.path.join(HERE, os.pardir, "tools", "run-examples")),
                                         quoted(interpreter()))


def why(e):
    """An OSError as missing, refused or busy, with the kernel's words."""
    kind = {errno.ENOENT: "missing", errno.EACCES: "refused", errno.EPERM: "refused",
            errno.EBUSY: "busy"}.get(e.errno, "failed")
    return "%s (%s)" % (kind, os.strerror(e.errno))


def spi_cause(path):
    """Why the spidev device cannot serve, or None when it looks usable."""
    if not os.path.exists(path):
        present = spi_devices()
        if present:
            return "%s is missing: this machine has %s" % (path, ", ".join(present))
        return ("%s is missing, and this machine has no SPI device at all: enable SPI (%s), or run the "
                "example on the virtual board: %s" % (path, README_SPI, on_the_virtual_board()))
    try:
        fd = os.open(path, os.O_RDWR)
    except OSError as e:
        return "%s: opening it read-write: %s: see %s" % (path, why(e), README_SPI)
    try:
        fcntl.ioctl(fd, SPI_IOC_RD_MODE, b"\0")
    except (IOError, OSError) as e:
        return "%s is no spidev device: its SPI mode cannot be read, %s" % (path, why(e))
    finally:
        os.close(fd)
    return None


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except (IOError, OSError):
        return None


def sysfs_chips():
    """[(base, ngpio, label)] of /sys/class/gpio/gpiochipB; [] without
    legacy sysfs GPIO."""
    chips = []
    if not os.path.exists(SYSFS_EXPORT):
        return chips
    for d in entries(SYSFS_GPIO, "gpiochip", ["gpiochip%d" % b for b in range(2048)]):
        base, ngpio = read_text(d + "/base"), read_text(d + "/ngpio")
        if base and ngpio and base.isdigit() and ngpio.isdigit():
            chips.append((int(base), int(ngpio), read_text(d + "/label") or ""))
    return sorted(chips)


def header_chip(chips, label_of):
    found = [c for c in chips if label_of(c) in HEADER_LABELS]
    return found[0] if len(found) == 1 else None


def sysfs_number(pin, chips):
    """The kernel number the module uses for `pin`, as it finds it: the
    number itself where a chip covers it, else the header chip's base plus
    it; None when neither names a line."""
    if any(base <= pin < base + n for base, n, _ in chips):
        return pin
    header = header_chip(chips, lambda c: c[2])
    if header and pin < header[1]:
        return header[0] + pin
    return None


def cdev_chips():
    """[(path, lines, label, error)] of the /dev/gpiochipN; error is the
    OSError of a chip that cannot be opened (then lines and label are None)."""
    chips = []
    devices = entries("/dev", "gpiochip", ["gpiochip%d" % n for n in range(32)])
    for path in sorted(devices, key=lambda p: int(re.sub(r"\D", "", p) or 0)):
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError as e:
            chips.append((path, None, None, e))
            continue
        try:
            info = fcntl.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, b"\0" * CHIPINFO_SIZE)
            label = info[NAME_SIZE:2 * NAME_SIZE].split(b"\0")[0].decode("ascii", "replace")
            chips.append((path, struct.unpack("=I", info[2 * NAME_SIZE:2 * NAME_SIZE + 4])[0], label, None))
        except (IOError, OSError) as e:
            chips.append((path, None, None, e))
        finally:
            os.close(fd)
    return chips


def line_holder(path, offset):
    """Who holds line `offset` of a /dev/gpiochipN: its consumer's name
    (from the line's info, else '' when a request for it is refused as
    busy), or None when it is free or cannot be asked."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        info = fcntl.ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL,
                     b"\0" * 2 * NAME_SIZE + struct.pack("=I", offset) + b"\0" * (LINEINFO_SIZE - 2 * NAME_SIZE - 4))
        flags = struct.unpack("=Q", info[2 * NAME_SIZE + 8:2 * NAME_SIZE + 16])[0]
        if flags & LINE_FLAG_USED:
            return info[NAME_SIZE:2 * NAME_SIZE].split(b"\0")[0].decode("ascii", "replace") or "?"
        # Free in its info; a kernel driver may still refuse it to requests.
        got = fcntl.ioctl(fd, GPIO_V2_GET_LINE_IOCTL, struct.pack(LINE_REQUEST, *line_request(offset)))
        os.close(struct.unpack(LINE_REQUEST, got)[-1])
        return None
    except (IOError, OSError) as e:
        return "" if e.errno == errno.EBUSY else None
    finally:
        os.close(fd)


def line_request(offset):
    return [offset] + [0] * 63 + [b"vostel-example", b"", 1, 0] + [0] * 5 + [0]


def kernel_number_hint(pin, option, lines):
    """For a number past the header chip's `lines` that a kernel counting
    the header from 512 or 571 would give it: the header number it stands for."""
    for base in KERNEL_BASES:
        if 0 <= pin - base < lines:
            return ("; %d is the kernel number a kernel counting the header from %d gives its GPIO %d: "
                    "give %s %d" % (pin, base, pin - base, option, pin - base))
    return ""


def held(holder):
    if holder is None:
        return ""
    return ", held by %s" % ("'%s'" % holder if holder else "a kernel driver or another program")


def chips_shown(chips):
    return ", ".join("%s %d-%d" % (label or "?", base, base + n - 1) for base, n, label in chips) or "none"


def sysfs_line_cause(role, option, pin, chips):
    """Why a line cannot be had through sysfs, or None when it can. A line
    not exported yet is exported for the look and unexported again."""
    number = sysfs_number(pin, chips)
    if number is None:
        header = header_chip(chips, lambda c: c[2])
        return ("GPIO %d (%s, %s) is on no GPIO chip: the chips number %s; give its header (BCM) number or "
                "its kernel number%s" % (pin, role, option, chips_shown(chips),
                                         kernel_number_hint(pin, option, header[1] if header else 0)))
    shown = "GPIO %d (%s)" % (pin, role) if number == pin else "GPIO %d (%s, kernel number %d)" % (pin, role, number)
    line = "%s/gpio%d" % (SYSFS_GPIO, number)
    exported_here = False
    if not os.path.exists(line + "/value"):
        try:
            with open(SYSFS_EXPORT, "w") as f:
                f.write(str(number))
        except (IOError, OSError) as e:
            where = "writing %d to %s" % (number, SYSFS_EXPORT)
            if e.errno in (errno.EACCES, errno.EPERM) and not os.access(SYSFS_EXPORT, os.W_OK):
                return "%s: %s: %s: see %s" % (shown, where, why(e), README_SPI)
            # The chip's character device, if it has one, may name who holds it.
            holder = None
            cdev = [c for c in cdev_chips() if c[3] is None]
            for base, n, label in chips:
                match = [c for c in cdev if (c[2], c[1]) == (label, n)]
                if base <= number < base + n and len(match) == 1:
                    holder = line_holder(match[0][0], number - base)
            return "%s: %s: %s%s" % (shown, where, why(e), held(holder))
        exported_here = True
    try:
        for name, mode in (("direction", os.W_OK), ("value", os.R_OK | os.W_OK)):
            path = "%s/%s" % (line, name)
            # udev hands a fresh line's files over a moment after the export.
            end = time.time() + 0.2
            while not os.access(path, mode) and time.time() < end:
                time.sleep(0.01)
            if not os.access(path, mode):
                what = "missing" if not os.path.exists(path) else "refused to this user"
                return "%s: %s is %s: see %s" % (shown, path, what, README_SPI)
    finally:
        if exported_here:
            try:
                with open(SYSFS_UNEXPORT, "w") as f:
                    f.write(str(number))
            except (IOError, OSError):
                pass
    return None


def cdev_line_cause(role, option, pin, chips):
    """Why a line cannot be had through the character device, or None."""
    header = header_chip([c for c in chips if c[3] is None], lambda c: c[2])
    if header is None:
        refused = [c for c in chips if c[3] is not None]
        if refused:
            return "%s: opening it: %s: see %s" % (refused[0][0], why(refused[0][3]), README_SPI)
        return ("no GPIO chip here is a header chip the module knows (%s): without legacy sysfs GPIO the "
                "module finds lines on it only" % ", ".join("%s %s" % (c[0], c[2]) for c in chips))
    path, lines, label = header[:3]
    if pin >= lines:
        return ("GPIO %d (%s, %s) is no line of the header chip %s (%s, %d lines): this kernel has no legacy "
                "sysfs GPIO, so GPIO numbers are the header's (BCM) numbers, not kernel numbers%s"
                % (pin, role, option, label, path, lines, kernel_number_hint(pin, option, lines)))
    holder = line_holder(path, pin)
    if holder is not None:
        return "GPIO %d (%s, line %d of %s %s) is busy%s" % (pin, role, pin, path, label, held(holder))
    return None


def gpio_cause(args):
    """Why the GPIO lines cannot be had, from what this program can look at,
    in the order the module takes them; None when each looks usable."""
    if os.path.exists(SYSFS_EXPORT):
        chips, line_cause = sysfs_chips(), sysfs_line_cause
    else:
        chips, line_cause = cdev_chips(), cdev_line_cause
        if not chips:
            return ("this kernel offers no GPIO to programs: neither %s nor /dev/gpiochip* exists"
                    % SYSFS_EXPORT)
    for role, option, pin in roles(args):
        cause = line_cause(role, option, pin, chips)
        if cause:
            return cause
    return None


def failure(code, args):
    """Why init() failed, in one line."""
    if code == -2:
        return ("the radio on %s (chip select GPIO %d, reset GPIO %d) did not answer as an "
                "SX1276: check its wiring and power" % (args.spi_device, args.cs_pin, args.rst_pin))
    cause = spi_cause(args.spi_device) or gpio_cause(args)
    if cause is None:
        cause = ("%s and GPIO %d, %d, %d each look usable from here, yet init() returned %d: is another "
                 "program using them right now?" % (args.spi_device, args.cs_pin, args.rst_pin, args.irq_pin, code))
    return "init() failed: %s" % cause


def import_module():
    """The module; exits with one line when this Python cannot import it."""
    try:
        import Vostel
    except ImportError as e:
        sys.exit("%s: Python %d.%d cannot import Vostel (%s): install it (README.md, \"Install\"), or build "
                 "it (%s) and run the example on the virtual board: %s"
                 % (sys.argv[0], sys.version_info[0], sys.version_info[1], e, build_hint(),
                    on_the_virtual_board()))
    return Vostel


def start(args):
    """Brings the radio up with the settings of the command line; exits with
    a message when it does not come up. Returns the module."""
    Vostel = import_module()
    try:
        Vostel.set_pins(args.spi_device, args.cs_pin, args.rst_pin, args.irq_pin)
    except ValueError as e:  # the device path is longer than the module takes
        refuse("argument --spi-device: %s" % e)
    code = Vostel.init()
    if code != 1:
        sys.exit("%s: %s" % (sys.argv[0], failure(code, args)))
    Vostel.set_frequency(args.frequency)
    Vostel.set_spreading_factor(args.sf)
    Vostel.set_bandwidth(args.bandwidth)
    Vostel.set_sync_word(args.sync_word)
    Vostel.set_tx_power(args.tx_power)
    Vostel.enable_crc()
    return Vostel


# ---- packets ----------------------------------------------------------------

def send(radio, payload):
    """Sends one packet; exits with one line when the transmission fails (the
    chip never said it was sent within the time its settings allow)."""
    try:
        radio.send_packet(payload)
    except RuntimeError as e:
        radio.close()
        sys.exit("%s: send_packet failed: %s: the chip did not report the packet sent within the time "
                 "its settings allow; check its power and wiring (on the virtual board: a --time-scale "
                 "far above 1 stretches the airtime past that bound)" % (sys.argv[0], e))


def encoded(text):
    """Command-line text as bytes: as typed (Python 2.7's argv is bytes
    already; Python 3 gives back undecodable bytes unchanged)."""
    if isinstance(text, bytes):
        return text
    return text.encode("utf-8", "surrogateescape")


def text(data):
    """A payload for printing: printable ASCII as it is, other bytes escaped."""
    return "".join(chr(b) if 32 <= b < 127 else "\\x%02x" % b for b in bytearray(data))


def show(radio, what, data):
    """Prints one received payload with the packet's RSSI and SNR."""
    if len(data) == 0:
        print("%s: a packet with a broken CRC, RSSI %d dBm, SNR %.2f dB"
              % (what, radio.packet_rssi(), radio.packet_snr()))
    else:
        print('%s: "%s" (%d bytes), RSSI %d dBm, SNR %.2f dB'
              % (what, text(data), len(data), radio.packet_rssi(), radio.packet_snr()))
    sys.stdout.flush()


def say(line):
    print(line)
    sys.stdout.flush()
