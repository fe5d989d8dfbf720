"""A radio program as a Raspberry Pi OS user writes one: Debian's python3,
python3-libgpiod 1.6 (uAPI v1 of the GPIO character device) for RESET and
DIO0, python3-spidev for the bus. NSS is the SPI controller's chip select
CE0, so spidev frames every message. It reads commands on standard input,
one a line, and answers each with one line, as tests/peer_c/peer.c does:

    listen            continuous receive                 -> "listening"
    receive MS        wait up to MS ms for a packet      -> "got HEX RSSI" or "timeout"
    send HEX          transmit, wait for TxDone          -> "sent"
    quit

Modem: 868.1 MHz, SF7, 125 kHz, 4/5, explicit header, CRC on, preamble 8,
sync word 0x12. Exit status 0, or 2 when the radio does not answer.
"""
import binascii
import sys
import time

import gpiod
import spidev

CHIP = "gpiochip0"
LINE_RESET = 17
LINE_DIO0 = 4

# SX1276 registers, LoRa page (datasheet section 6.4).
R_FIFO, R_OPMODE, R_FRF_MSB, R_FRF_MID, R_FRF_LSB = 0x00, 0x01, 0x06, 0x07, 0x08
R_PA_CONFIG, R_FIFO_ADDR_PTR, R_FIFO_TX_BASE, R_FIFO_RX_BASE = 0x09, 0x0D, 0x0E, 0x0F
R_FIFO_RX_CURRENT, R_IRQ_FLAGS, R_RX_NB_BYTES, R_PKT_RSSI = 0x10, 0x12, 0x13, 0x1A
R_MODEM_CONFIG1, R_MODEM_CONFIG2, R_PREAMBLE_MSB, R_PREAMBLE_LSB = 0x1D, 0x1E, 0x20, 0x21
R_PAYLOAD_LENGTH, R_MODEM_CONFIG3, R_SYNC_WORD, R_DIO_MAPPING1, R_VERSION = 0x22, 0x26, 0x39, 0x40, 0x42
M_SLEEP, M_STANDBY, M_TX, M_RX = 0x80, 0x81, 0x83, 0x85
F_RX_DONE, F_CRC_ERROR, F_TX_DONE = 0x40, 0x20, 0x08
DIO0_RX_DONE, DIO0_TX_DONE = 0x00, 0x40
RSSI_OFFSET_HF = -157


class Radio(object):
    def __init__(self):
        self.chip = gpiod.Chip(CHIP)
        self.reset = self.chip.get_line(LINE_RESET)
        self.reset.request(consumer="peer", type=gpiod.LINE_REQ_DIR_OUT, default_val=1)
        self.dio0 = self.chip.get_line(LINE_DIO0)
        self.dio0.request(consumer="peer", type=gpiod.LINE_REQ_EV_RISING_EDGE)
        self.reset.set_value(0)  # reset pulse
        time.sleep(0.001)
        self.reset.set_value(1)
        time.sleep(0.006)
        self.spi = spidev.SpiDev()
        self.spi.open(0, 0)
        self.spi.mode = 0
        self.spi.max_speed_hz = 1000000

    def read(self, reg, n=1):
        return self.spi.xfer2([reg & 0x7F] + [0] * n)[1:]

    def reg(self, reg):
        return self.read(reg)[0]

    def write(self, reg, *data):
        self.spi.xfer2([0x80 | reg] + list(data))

    def configure(self):
        if self.reg(R_VERSION) != 0x12:
            print("no radio: RegVersion reads 0x%02x" % self.reg(R_VERSION))
            sys.exit(2)
        self.write(R_OPMODE, M_SLEEP)
        self.write(R_FRF_MSB, 0xD9)  # 868.1 MHz in steps of 32 MHz / 2^19
        self.write(R_FRF_MID, 0x06)
        self.write(R_FRF_LSB, 0x8B)
        self.write(R_PA_CONFIG, 0x8F)
        self.write(R_FIFO_TX_BASE, 0x00)
        self.write(R_FIFO_RX_BASE, 0x00)
        self.write(R_MODEM_CONFIG1, 0x72)  # 125 kHz, 4/5, explicit header
        self.write(R_MODEM_CONFIG2, 0x74)  # SF7, CRC on
        self.write(R_MODEM_CONFIG3, 0x04)  # AGC
        self.write(R_PREAMBLE_MSB, 0)
        self.write(R_PREAMBLE_LSB, 8)
        self.write(R_SYNC_WORD, 0x12)
        self.write(R_OPMODE, M_STANDBY)

    def forget_edges(self):
        while self.dio0.event_wait(0, 0):
            self.dio0.event_read()

    def dio0_rises(self, timeout_s):
        """Waits for a rising edge of DIO0 that leaves it high."""
        deadline = time.time() + timeout_s
        while True:
            left = deadline - time.time()
            if left <= 0 or not self.dio0.event_wait(int(left), int((left % 1) * 1e9)):
                return False
            event = self.dio0.event_read()
            if event.type == gpiod.LineEvent.RISING_EDGE and self.dio0.get_value() == 1:
                return True

    def listen(self):
        self.write(R_OPMODE, M_STANDBY)
        self.write(R_IRQ_FLAGS, 0xFF)
        self.write(R_DIO_MAPPING1, DIO0_RX_DONE)
        self.forget_edges()
        self.write(R_OPMODE, M_RX)
        return "listening"

    def receive(self, timeout_ms):
        if not self.dio0_rises(timeout_ms / 1000.0):
            return "timeout"
        flags = self.reg(R_IRQ_FLAGS)
        self.write(R_IRQ_FLAGS, 0xFF)
        if not flags & F_RX_DONE or flags & F_CRC_ERROR:
            return "bad packet 0x%02x" % flags
        n = self.reg(R_RX_NB_BYTES)
        self.write(R_FIFO_ADDR_PTR, self.reg(R_FIFO_RX_CURRENT))
        data = bytearray(self.read(R_FIFO, n))
        return "got %s %d" % (binascii.hexlify(data).decode("ascii"), RSSI_OFFSET_HF + self.reg(R_PKT_RSSI))

    def send(self, hexdata):
        data = bytearray(binascii.unhexlify(hexdata))
        self.write(R_OPMODE, M_STANDBY)
        self.write(R_IRQ_FLAGS, 0xFF)
        self.write(R_FIFO_ADDR_PTR, self.reg(R_FIFO_TX_BASE))
        self.write(R_FIFO, *data)
        self.write(R_PAYLOAD_LENGTH, len(data))
        self.write(R_DIO_MAPPING1, DIO0_TX_DONE)
        self.forget_edges()
        self.write(R_OPMODE, M_TX)
        if not self.dio0_rises(10) or not self.reg(R_IRQ_FLAGS) & F_TX_DONE:
            return "no TxDone"
        self.write(R_IRQ_FLAGS, 0xFF)
        return "sent"


def main():
    radio = Radio()
    radio.configure()
    print("ready")
    sys.stdout.flush()
    for line in iter(sys.stdin.readline, ""):
        words = line.split()
        if not words or words[0] == "quit":
            break
        if words[0] == "listen":
            answer = radio.listen()
        elif words[0] == "receive":
            answer = radio.receive(int(words[1]))
        elif words[0] == "send":
            answer = radio.send(words[1])
        else:
            answer = "unknown command %s" % words[0]
        print(answer)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
