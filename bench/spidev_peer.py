"""An SX1276 driven from Python with py-spidev, the way Python radio
libraries are commonly written: register-level functions over
SpiDev.xfer2, the chip's NSS on the SPI controller's chip select CE0 (so
spidev frames each transfer itself), RESET through its sysfs GPIO value
file.

This is the yardstick of the benchmark, not a driver to use. It runs on
Debian's own python3 with the python3-spidev package, on the same virtual
board as the extension module (wired with VOSTEL_SIM_NSS=ce0). Each register
access is one SPI_IOC_MESSAGE ioctl: fewer device calls than the module,
which frames chip select on a GPIO line of its own, so what it costs more is
what the interpreter and the binding add around the transfer.

Plain functions and module-level state: one radio per process.
"""

import os
import time

import spidev

SPI_BUS, SPI_CS = 0, 0  # /dev/spidev0.0
SPEED_HZ = 5000000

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

_spi = None
_rst = -1
_rst_pin = 17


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


def _gpio_output_open(pin):
    if not os.path.exists(_line_path(pin, "value")):
        _write_file(GPIO_ROOT + "/export", str(pin))
    fd = _open_retrying(_line_path(pin, "direction"), os.O_WRONLY)
    try:
        os.write(fd, b"out")
    finally:
        os.close(fd)
    return _open_retrying(_line_path(pin, "value"), os.O_WRONLY)


def _gpio_output(fd, level):
    os.lseek(fd, 0, os.SEEK_SET)
    os.write(fd, b"1" if level else b"0")


def read_reg(reg):
    return _spi.xfer2([reg & 0x7F, 0])[1]


def write_reg(reg, value):
    _spi.xfer2([WRITE_FLAG | (reg & 0x7F), value & 0xFF])


def reset():
    _gpio_output(_rst, 0)
    time.sleep(0.0003)
    _gpio_output(_rst, 1)
    time.sleep(0.01)


def init(rst_pin=17):
    """Opens the device and the reset line and brings the chip up in LoRa
    standby, as the extension module's init does. Returns the chip's version
    byte."""
    global _spi, _rst, _rst_pin
    _rst_pin = rst_pin
    _spi = spidev.SpiDev()
    _spi.open(SPI_BUS, SPI_CS)
    _spi.max_speed_hz = SPEED_HZ
    _spi.mode = 0
    _rst = _gpio_output_open(rst_pin)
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
    global _spi, _rst
    if _spi is None:
        return
    write_reg(REG_OP_MODE, MODE_SLEEP)
    _spi.close()
    os.close(_rst)
    _write_file(GPIO_ROOT + "/unexport", str(_rst_pin))
    _spi, _rst = None, -1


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
