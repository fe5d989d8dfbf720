"""Type hints for Vostel, the SX1276 LoRa driver module (Python 3).

One transceiver per process: the module keeps the radio's state itself, so
every function acts on that one radio. Units: Hz, dBm, dB, symbols,
milliseconds. Every function except set_pins, init, close, packet_available,
receive_packet, isTransmitting and isReceiving raises
RuntimeError("Lora not initialized") before init() has returned 1 or after
close().
"""

from typing import Callable, Iterable, Optional, SupportsIndex, Union

# Anything bytearray() accepts: a buffer, an iterable of ints 0..255, or a
# size (that many zero bytes).
_Payload = Union[bytes, bytearray, memoryview, Iterable[SupportsIndex], SupportsIndex]

# Lifecycle

def set_pins(spi_device: Optional[str] = None, cs_pin: int = -1, rst_pin: int = -1, irq_pin: int = -1) -> None:
    """Name the spidev device and the chip-select, reset and DIO0 GPIO lines.

    Only before init(). A device path of None and a negative pin, as
    omitted ones, keep their setting (at first "/dev/spidev0.0", 25, 17, 4).
    Raises RuntimeError after init(), ValueError for a device path of 80
    characters or more.
    """

def init() -> int:
    """Bring the radio up: 1 on success, -1 when a device could not be opened
    or set up, -2 when the chip does not answer as an SX1276."""

def close() -> None:
    """Put the radio to sleep, stop the listener thread, release the devices."""

# Modes

def reset() -> None:
    """Pulse the reset line: the chip returns to its power-on settings, in FSK
    mode. send_packet, wait_for_packet and on_receive(callback) then raise
    RuntimeError until init() brings the radio up again."""

def idle() -> None:
    """Standby."""

def sleep() -> None:
    """Sleep (lowest current; the FIFO is lost)."""

def receive() -> None:
    """Continuous receive: packet_available() tells when one has arrived."""

# Modem settings

def explicit_header_mode() -> None: ...
def implicit_header_mode(size: int, /) -> None:
    """Implicit header: every packet carries exactly size bytes."""

def set_tx_power(dbm: int, /) -> None:
    """Transmit power in dBm on PA_BOOST, clamped to 2..17."""

def set_frequency(hz: int, /) -> None:
    """Carrier frequency in Hz (for example 868100000)."""

def get_frequency() -> float:
    """Carrier frequency in Hz, as the chip holds it (single precision)."""

def set_spreading_factor(sf: int, /) -> None:
    """Spreading factor 6..12 (clamped)."""

def get_spreading_factor() -> float: ...
def set_bandwidth(hz: int, /) -> None:
    """Signal bandwidth in Hz; the next supported one at or above is used
    (7800 .. 500000)."""

def get_bandwidth() -> int:
    """Signal bandwidth in Hz, or -1 when the chip holds a reserved value."""

def set_coding_rate(denominator: int, /) -> None:
    """Coding rate 4/denominator, denominator 5..8 (clamped)."""

def set_preamble_length(symbols: int, /) -> None: ...
def set_sync_word(word: int, /) -> None:
    """Sync word, one byte (0x12 private networks, 0x34 public)."""

def enable_crc() -> None: ...
def disable_crc() -> None: ...

# Packets

def send_packet(payload: _Payload, /) -> None:
    """Send one packet of 1 to 255 bytes and wait until it has gone out; the
    radio is in standby afterwards (receive() listens again). A signal
    handler that raises (Ctrl-C) stops the transmission and its exception
    propagates.

    Raises ValueError for an empty or longer payload, TypeError for what
    bytearray() refuses (a str among them), RuntimeError("Transmission timed
    out") when the chip does not report the end of the transmission.
    """

def packet_available() -> bool:
    """True from the arrival of a packet until receive_packet() reads it."""

def receive_packet() -> Optional[bytearray]:
    """The received payload (empty when its CRC failed), or None when no
    packet is waiting. After a payload the radio is in standby; a packet
    whose CRC failed leaves the mode as it was."""

def packet_rssi() -> int:
    """RSSI of the last packet, dBm."""

def packet_snr() -> float:
    """SNR of the last packet, dB (steps of 0.25)."""

# Waiting and callbacks

def wait_for_packet(timeout: int = -1, /) -> None:
    """Receive and block until a packet arrives or timeout milliseconds pass
    (negative: no limit), the wait for another thread's transmission
    included. Returns None either way: ask packet_available(). close() and a
    new init() end it at once; so does on_receive(None) for a wait that the
    callback makes. A signal handler that raises ends it with its exception;
    on Python 3 one that returns does not end it."""

def on_receive(callback: Optional[Callable[[], object]], /) -> None:
    """Call callback() on a background thread for every received packet; it
    should call receive_packet(). What it raises goes to sys.unraisablehook,
    once per exception, and it is called again for the next packet. None
    stops the thread. Raises RuntimeError for a non-callable, when the
    thread cannot be started, after reset() until init(), or outside the
    main interpreter."""

# Status

def isTransmitting() -> bool: ...
def isReceiving() -> bool:
    """True when the modem shows a signal detected or modem clear; the chip
    shows modem clear in standby and sleep too."""
def lora_dump_register() -> None:
    """Print registers 0x00..0x25 to the process's standard output."""
