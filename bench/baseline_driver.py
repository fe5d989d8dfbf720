"""An SX1276 driven from Python alone, the way Python programs commonly do it.

This is the yardstick of the benchmark, not a driver to use: the standard
library's os functions drive the chip-select line through its sysfs value
file (a seek and a one-byte write for each edge), and fcntl.ioctl makes each
two-byte transfer with SPI_IOC_MESSAGE(1) and a spi_ioc_transfer record
packed with struct. Every register access thus costs the same five calls on
the device files as the extension module's, and the difference between the
two is what the interpreter adds around them.

Plain functions and module-level state, like the extension module: one
radio per process.
"""

import array
import fcntl
import os
import struct
import time

# spidev requests (linux/spi/spidev.h), and the settings written at open.
SPI_IOC_WR_MODE = 0x40016B01
SPI_IOC_WR_BITS_PER_WORD = 0x40016B03
SPI_IOC_WR_MAX_SPEED_HZ = 0x40046B04
SPI_IOC_MESSAGE_1 = 0x40206B00  # one spi_ioc_transfer record of 32 bytes
SPI_NO_CS = 0x40  # mode 0; chip select is a GPIO line of our own
BITS_PER_WORD = 8
SPEED_HZ = 5000000
DELAY_USECS = 5

# struct spi_ioc_transfer: tx_buf, rx_buf, len, speed_hz, delay_usecs,
# bits_per_word, cs_change, tx_nbits, rx_nbits, word_delay_usecs, pad.
XFER = struct.Struct("=QQIIHBBBBBB")

GPIO_ROOT = "/sys/class/gpio"
OPEN_ATTEMPTS = 100  # a freshly exported line's files may take a moment
OPEN_RETRY_S = 0.001

# SX1276 registers (datasheet names) and the values written.
REG_FIFO = 0x00
REG_OP_MODE = 0x01
REG_PA_CONFIG = 0x09
REG_LNA = 0x0C
REG_FIFO_ADDR_PTR = 0x0D
REG_FIFO_TX_BASE_ADDR = 0x0E
REG_FIFO_RX_BASE_ADDR = 0x0F
REG_FIFO_RX_CURRENT_ADDR = 0x10
REG_IRQ_FLAGS = 0x12
REG_RX_NB_BYTES = 0x13
REG_MODEM_STAT = 0x18
REG_PAYLOAD_LENGTH = 0x22
REG_MODEM_CONFIG_3 = 0x26
REG_VERSION = 0x42
MODE_SLEEP = 0x80
MODE_STDBY = 0x81
MODE_TX = 0x83
MODE_RX_CONTINUOUS = 0x85
IRQ_RX_DONE = 0x40
IRQ_PAYLOAD_CRC_ERROR = 0x20
IRQ_TX_DONE = 0x08
LNA_BOOST_HF = 0x03
MC3_AGC_AUTO_ON = 0x04
PA_BOOST_17_DBM = 0x8F
WRITE_FLAG = 0x80
TX_POLL_S = 0.0001

_spi = -1
_cs = -1
_rst = -1
_irq = -1
_pins = (25, 17, 4)


def _line_path(pin, attr):
    return "%s/gpio%d/%s" % (GPIO_ROOT, pin, attr)


def _write_file(path, text):
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, text.encode("ascii"))
    finally:
        os.close(fd)


def _open_retrying(path, flags):
    for attempt in range(OPEN_ATTEMPTS):
        try:
            return os.open(path, flags)
        except OSError:
            if attempt == OPEN_ATTEMPTS - 1:
                raise
            time.sleep(OPEN_RETRY_S)


def _gpio_open(pin, output):
    if not os.path.exists(_line_path(pin, "value")):
        _write_file(GPIO_ROOT + "/export", str(pin))
    fd = _open_retrying(_line_path(pin, "direction"), os.O_WRONLY)
    try:
        os.write(fd, b"out" if output else b"in")
    finally:
        os.close(fd)
    return _open_retrying(_line_path(pin, "value"), os.O_WRONLY if output else os.O_RDONLY)


def _gpio_close(pin, fd):
    os.close(fd)
    _write_file(GPIO_ROOT + "/unexport", str(pin))


def _gpio_output(fd, level):
    os.lseek(fd, 0, os.SEEK_SET)
    os.write(fd, b"1" if level else b"0")


def _spi_open(device):
    fd = os.open(device, os.O_RDWR)
    fcntl.ioctl(fd, SPI_IOC_WR_MODE, struct.pack("=B", SPI_NO_CS))
    fcntl.ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, struct.pack("=B", BITS_PER_WORD))
    fcntl.ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, struct.pack("=I", SPEED_HZ))
    return fd


def _transfer(first, second):
    """One register access: chip select low, one two-byte transfer, chip
    select high. Returns the second byte clocked in."""
    tx = array.array("B", (first, second))
    rx = array.array("B", (0, 0))
    record = XFER.pack(tx.buffer_info()[0], rx.buffer_info()[0], 2, SPEED_HZ, DELAY_USECS,
                       BITS_PER_WORD, 0, 0, 0, 0, 0)
    _gpio_output(_cs, 0)
    fcntl.ioctl(_spi, SPI_IOC_MESSAGE_1, record)
    _gpio_output(_cs, 1)
    return rx[1]


def read_reg(reg):
    return _transfer(reg & 0x7F, 0xFF)


def write_reg(reg, value):
    _transfer(WRITE_FLAG | (reg & 0x7F), value & 0xFF)


def reset():
    _gpio_output(_cs, 1)
    _gpio_output(_rst, 0)
    time.sleep(0.0003)
    _gpio_output(_rst, 1)
    time.sleep(0.01)


def init(device="/dev/spidev0.0", cs_pin=25, rst_pin=17, irq_pin=4):
    """Opens the device and the lines and brings the chip up in LoRa standby,
    as the extension module's init does. Returns the chip's version byte."""
    global _spi, _cs, _rst, _irq, _pins
    _pins = (cs_pin, rst_pin, irq_pin)
    _spi = _spi_open(device)
    _cs = _gpio_open(cs_pin, True)
    _rst = _gpio_open(rst_pin, True)
    _irq = _gpio_open(irq_pin, False)
    reset()
    version = read_reg(REG_VERSION)
    write_reg(REG_OP_MODE, MODE_SLEEP)
    write_reg(REG_FIFO_RX_BASE_ADDR, 0)
    write_reg(REG_FIFO_TX_BASE_ADDR, 0)
    write_reg(REG_LNA, read_reg(REG_LNA) | LNA_BOOST_HF)
    write_reg(REG_MODEM_CONFIG_3, MC3_AGC_AUTO_ON)
    write_reg(REG_PA_CONFIG, PA_BOOST_17_DBM)
    write_reg(REG_OP_MODE, MODE_STDBY)
    return version


def close():
    global _spi, _cs, _rst, _irq
    if _spi < 0:
        return
    write_reg(REG_OP_MODE, MODE_SLEEP)
    os.close(_spi)
    for pin, fd in zip(_pins, (_cs, _rst, _irq)):
        _gpio_close(pin, fd)
    _spi = _cs = _rst = _irq = -1


def is_receiving():
    return (read_reg(REG_MODEM_STAT) & 0x11) != 0


def receive():
    write_reg(REG_OP_MODE, MODE_RX_CONTINUOUS)


def send_packet(payload):
    """Loads the payload into the FIFO one register write per byte, transmits
    and polls RegIrqFlags until TxDone."""
    write_reg(REG_OP_MODE, MODE_STDBY)
    write_reg(REG_FIFO_ADDR_PTR, 0)
    for byte in bytearray(payload):
        write_reg(REG_FIFO, byte)
    write_reg(REG_PAYLOAD_LENGTH, len(payload))
    write_reg(REG_OP_MODE, MODE_TX)
    while not read_reg(REG_IRQ_FLAGS) & IRQ_TX_DONE:
        time.sleep(TX_POLL_S)
    write_reg(REG_IRQ_FLAGS, IRQ_TX_DONE)


def receive_packet():
    """The pending packet as a bytearray (empty after a CRC error), or None."""
    irq = read_reg(REG_IRQ_FLAGS)
    write_reg(REG_IRQ_FLAGS, irq)
    if not irq & IRQ_RX_DONE:
        return None
    if irq & IRQ_PAYLOAD_CRC_ERROR:
        return bytearray()
    write_reg(REG_OP_MODE, MODE_STDBY)
    length = read_reg(REG_RX_NB_BYTES)
    write_reg(REG_FIFO_ADDR_PTR, read_reg(REG_FIFO_RX_CURRENT_ADDR))
    return bytearray(read_reg(REG_FIFO) for _ in range(length))
