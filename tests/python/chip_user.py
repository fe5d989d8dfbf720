"""One process's part in the shared-chip tests: it drives the board's SX1276
through /dev/spidev0.0 with plain SPI_IOC_MESSAGE transfers, as a program
other than the driver would (the chip's NSS on the controller's CE0,
VOSTEL_SIM_NSS=ce0), and says what it saw, one line per step.

  chip_user.py [--api] STEP...   runs the steps in order; with --api through
                                 the board's C API instead (vboard.py), for a
                                 board whose NSS line the driver holds:
    lora              LoRa mode, standby (through sleep, as the chip asks)
    w REG VALUE       writes a register (numbers in any Python base: 0x39)
    r REG             says the register's value, as "0x12"
    fifo HEX          writes the bytes to the FIFO from RegFifoAddrPtr on
    fifo? ADDR N      says N FIFO bytes from ADDR on, as hex
    tx                TX mode (LongRangeMode kept), says "sending"
    speed HZ          sets the device's SPI_IOC_WR_MAX_SPEED_HZ
    speed?            says the device's SPI_IOC_RD_MAX_SPEED_HZ
    wait REG MASK     says "ok" once a bit of MASK is set in REG, "timeout"
                      after 20 s
    after MS          sleeps MS milliseconds
    fault N ARG       switches the board's fault N on for this process
                      (vboard.py)
    hold              says "holding", then waits until its stdin closes
"""
import binascii
import ctypes
import fcntl
import os
import struct
import sys
import time

SPI_IOC_MESSAGE_1 = 0x40206B00
SPI_IOC_WR_MAX_SPEED_HZ = 0x40046B04
SPI_IOC_RD_MAX_SPEED_HZ = 0x80046B04
TRANSFER = "=QQIIHBBBBBB"  # struct spi_ioc_transfer
DEVICE = "/dev/spidev0.0"
REG_FIFO = 0x00
REG_OP_MODE = 0x01
REG_FIFO_ADDR_PTR = 0x0D
MODE_SLEEP, MODE_STDBY, MODE_TX = 0, 1, 3
LONG_RANGE = 0x80
WAIT_S = 20


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Spi(object):
    def __init__(self):
        self.fd = os.open(DEVICE, os.O_RDWR)

    def transfer(self, data):
        tx = ctypes.create_string_buffer(bytes(bytearray(data)), len(data))
        rx = ctypes.create_string_buffer(len(data))
        msg = struct.pack(TRANSFER, ctypes.addressof(tx), ctypes.addressof(rx), len(data), 0, 0, 8, 0, 0, 0, 0, 0)
        fcntl.ioctl(self.fd, SPI_IOC_MESSAGE_1, msg)
        return bytearray(rx.raw)

    def read(self, reg, n=1):
        return self.transfer([reg & 0x7F] + [0] * n)[1:]

    def write(self, reg, values):
        self.transfer([reg | 0x80] + list(values))


class BoardApi(object):
    """The same accesses through the board's C API, as over the bus."""

    def __init__(self):
        import vboard
        self.vboard = vboard

    def read(self, reg, n=1):
        if reg != REG_FIFO:
            return bytearray([self.vboard.peek(reg)])
        ptr = self.vboard.peek(REG_FIFO_ADDR_PTR)
        data = bytearray(self.vboard.fifo_peek((ptr + i) & 0xFF) for i in range(n))
        self.vboard.poke(REG_FIFO_ADDR_PTR, (ptr + n) & 0xFF)
        return data

    def write(self, reg, values):
        for v in values:
            self.vboard.poke(reg, v)


def run(spi, steps):
    i = 0
    while i < len(steps):
        step = steps[i]
        if step == "lora":
            spi.write(REG_OP_MODE, [LONG_RANGE | MODE_SLEEP])
            spi.write(REG_OP_MODE, [LONG_RANGE | MODE_STDBY])
        elif step == "w":
            spi.write(int(steps[i + 1], 0), [int(steps[i + 2], 0)])
            i += 2
        elif step == "r":
            say("0x%02x" % spi.read(int(steps[i + 1], 0))[0])
            i += 1
        elif step == "fifo":
            spi.write(REG_FIFO, bytearray(binascii.unhexlify(steps[i + 1])))
            i += 1
        elif step == "fifo?":
            spi.write(REG_FIFO_ADDR_PTR, [int(steps[i + 1], 0)])
            say(binascii.hexlify(bytes(spi.read(REG_FIFO, int(steps[i + 2], 0)))).decode())
            i += 2
        elif step == "speed":
            fcntl.ioctl(spi.fd, SPI_IOC_WR_MAX_SPEED_HZ, struct.pack("=I", int(steps[i + 1], 0)))
            i += 1
        elif step == "speed?":
            say(str(struct.unpack("=I", fcntl.ioctl(spi.fd, SPI_IOC_RD_MAX_SPEED_HZ, b"\0" * 4))[0]))
        elif step == "tx":
            mode = spi.read(REG_OP_MODE)[0]
            spi.write(REG_OP_MODE, [(mode & ~0x07) | MODE_TX])
            say("sending")
        elif step == "wait":
            reg, mask = int(steps[i + 1], 0), int(steps[i + 2], 0)
            deadline = time.time() + WAIT_S
            while not spi.read(reg)[0] & mask and time.time() < deadline:
                time.sleep(0.01)
            say("ok" if spi.read(reg)[0] & mask else "timeout")
            i += 2
        elif step == "after":
            time.sleep(int(steps[i + 1], 0) / 1000.0)
            i += 1
        elif step == "fault":
            import vboard
            vboard.fault(int(steps[i + 1], 0), True, int(steps[i + 2], 0))
            i += 2
        elif step == "hold":
            say("holding")
            sys.stdin.read()
        else:
            raise SystemExit("unknown step %r" % step)
        i += 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--api"]:
        run(BoardApi(), sys.argv[2:])
    else:
        run(Spi(), sys.argv[1:])
