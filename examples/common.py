"""What the examples share: the command-line options for the radio settings
and the wiring, bringing the radio up with a readable message when that
fails, and printing a packet.

Both sides of a link must use the same frequency, spreading factor,
bandwidth and sync word, or they do not hear each other.
"""

from __future__ import print_function

import argparse
import sys

# The bandwidths the SX1276 has; any other request is rounded up to the next.
BANDWIDTHS_HZ = (7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000, 500000)


def parser(description):
    p = argparse.ArgumentParser(description=description)
    radio = p.add_argument_group("radio settings (the same on both sides)")
    radio.add_argument("--frequency", type=int, default=868100000, metavar="HZ",
                       help="carrier frequency in Hz (default: %(default)s)")
    radio.add_argument("--sf", type=int, default=7, choices=range(7, 13), metavar="7..12",
                       help="spreading factor (default: %(default)s)")
    radio.add_argument("--bandwidth", type=int, default=125000, metavar="HZ",
                       help="signal bandwidth in Hz, one of %s (default: %%(default)s)"
                       % ", ".join(str(b) for b in BANDWIDTHS_HZ))
    radio.add_argument("--sync-word", type=lambda s: int(s, 0), default=0x12, metavar="BYTE",
                       help="sync word (default: 0x12, private networks)")
    radio.add_argument("--tx-power", type=int, default=17, metavar="DBM",
                       help="transmit power in dBm, 2..17 (default: %(default)s)")
    wiring = p.add_argument_group("wiring")
    wiring.add_argument("--spi-device", default="/dev/spidev0.0", metavar="PATH",
                        help="spidev device of the radio (default: %(default)s)")
    wiring.add_argument("--cs-pin", type=int, default=25, metavar="GPIO",
                        help="GPIO number of the radio's chip select, NSS (default: %(default)s)")
    wiring.add_argument("--rst-pin", type=int, default=17, metavar="GPIO",
                        help="GPIO number of the radio's reset (default: %(default)s)")
    wiring.add_argument("--irq-pin", type=int, default=4, metavar="GPIO",
                        help="GPIO number of the radio's DIO0 (default: %(default)s)")
    return p


def describe(args):
    return "%.3f MHz, SF%d, %g kHz, sync word 0x%02x" % (
        args.frequency / 1e6, args.sf, args.bandwidth / 1e3, args.sync_word)


def failure(code, args):
    if code == -2:
        return ("the radio on %s (chip select GPIO %d, reset GPIO %d) did not answer as an "
                "SX1276: check its wiring and power" % (args.spi_device, args.cs_pin, args.rst_pin))
    return ("could not open %s or GPIO %d, %d, %d (init returned %d): is SPI enabled, "
            "and may this user use the device and the GPIO lines?"
            % (args.spi_device, args.cs_pin, args.rst_pin, args.irq_pin, code))


def start(args):
    """Brings the radio up with the settings of the command line; exits with
    a message when it does not come up. Returns the module."""
    import Vostel
    Vostel.set_pins(args.spi_device, args.cs_pin, args.rst_pin, args.irq_pin)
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
