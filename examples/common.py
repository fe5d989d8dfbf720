"""What the examples share: the command-line options for the radio settings
and the wiring, checked before the radio is touched, bringing the radio up
with a readable message when that fails, and printing a packet.

Both sides of a link must use the same frequency, spreading factor,
bandwidth and sync word, or they do not hear each other.
"""

from __future__ import print_function

import argparse
import decimal
import glob
import math
import os
import re
import sys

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
README_GPIO = 'README.md, "GPIO numbers on kernels whose gpiochip base is not 0"'
README_SPI = 'README.md, "Enabling SPI and access without root"'


def refuse(message):
    """A mistake on the command line: one line on stderr, exit status 2."""
    sys.stderr.write("%s: error: %s (see --help)\n" % (os.path.basename(sys.argv[0]), message))
    sys.exit(2)


class Parser(argparse.ArgumentParser):
    """argparse, whose errors are one line (the usage is in --help)."""

    def error(self, message):
        refuse(message)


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
    """The settings as the radio uses them: read back from the chip where the
    module can (Python 3), else what the module's rounding gives (Python 2.7,
    whose module has no read-backs)."""
    if hasattr(radio, "get_frequency"):
        hz, bw, sf = radio.get_frequency(), radio.get_bandwidth(), int(radio.get_spreading_factor())
    else:
        hz, bw, sf = tuned_frequency(args.frequency), used_bandwidth(args.bandwidth), args.sf
    return "%.3f MHz, SF%d, %g kHz, sync word 0x%02x, %d dBm" % (
        hz / 1e6, sf, bw / 1e3, args.sync_word, args.tx_power)


# ---- bringing the radio up --------------------------------------------------

def no_spi_device(args):
    """True when this machine has no spidev device at all."""
    candidates = glob.glob("/dev/spidev*") + [args.spi_device, DEFAULT_SPI_DEVICE]
    return not any(os.path.exists(p) for p in candidates)


def shown_path(path):
    """A path as short as it can be shown: relative to here when under it."""
    path = os.path.abspath(path)
    rel = os.path.relpath(path)
    return path if rel.startswith(os.pardir) else rel


def failure(code, args):
    if code == -2:
        return ("the radio on %s (chip select GPIO %d, reset GPIO %d) did not answer as an "
                "SX1276: check its wiring and power" % (args.spi_device, args.cs_pin, args.rst_pin))
    lines = ["could not open %s or GPIO %d, %d, %d (init returned %d): is SPI enabled, "
             "and may this user use the device and the GPIO lines?"
             % (args.spi_device, args.cs_pin, args.rst_pin, args.irq_pin, code)]
    if no_spi_device(args):
        sim = shown_path(os.path.join(HERE, os.pardir, "tools", "vostel-sim"))
        script = shown_path(sys.argv[0])
        lines.append("  This machine has no SPI device (/dev/spidev*): enable SPI (%s), or run "
                     "the example on the virtual board: %s -- python3 %s"
                     % (README_SPI, sim, script))
    lines.append("  GPIO numbers: newer kernels may number the header's lines from 512 on; "
                 "see %s" % README_GPIO)
    return "\n".join(lines)


def start(args):
    """Brings the radio up with the settings of the command line; exits with
    a message when it does not come up. Returns the module."""
    import Vostel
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
