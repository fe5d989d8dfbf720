// The transceiver behind the bus: reset values, modes, FIFO, interrupt flags,
// DIO0, the reset line, transmission and reception, and the chip's faults.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "board_util.h"

using namespace boardtest;

namespace {

typedef std::chrono::steady_clock Clock;

enum {
  REG_FIFO = 0x00, REG_OP_MODE = 0x01, REG_FRF_MSB = 0x06, REG_PA_CONFIG = 0x09, REG_LNA = 0x0C,
  REG_FIFO_ADDR_PTR = 0x0D, REG_FIFO_TX_BASE = 0x0E, REG_FIFO_RX_BASE = 0x0F, REG_FIFO_RX_CURRENT = 0x10,
  REG_IRQ_MASK = 0x11, REG_IRQ_FLAGS = 0x12, REG_RX_NB_BYTES = 0x13, REG_MODEM_STAT = 0x18,
  REG_PKT_SNR = 0x19, REG_PKT_RSSI = 0x1A, REG_MODEM_CONFIG_1 = 0x1D, REG_MODEM_CONFIG_2 = 0x1E,
  REG_PREAMBLE_LSB = 0x21, REG_PAYLOAD_LENGTH = 0x22, REG_DIO_MAPPING_1 = 0x40, REG_VERSION = 0x42,
};
enum { IRQ_RX_DONE = 0x40, IRQ_CRC_ERROR = 0x20, IRQ_VALID_HEADER = 0x10, IRQ_TX_DONE = 0x08 };
enum { LORA_SLEEP = 0x80, LORA_STDBY = 0x81, LORA_TX = 0x83, LORA_RX = 0x85 };

class Chip : public ChipTest {
 protected:
  void load_fifo(int base, const std::vector<uint8_t> &bytes) {
    bus.write_reg(REG_FIFO_ADDR_PTR, base);
    std::vector<uint8_t> tx{static_cast<uint8_t>(0x80 | REG_FIFO)};
    tx.insert(tx.end(), bytes.begin(), bytes.end());
    bus.frame(tx);
  }
  std::vector<uint8_t> read_fifo(int addr, size_t n) {
    bus.write_reg(REG_FIFO_ADDR_PTR, addr);
    std::vector<uint8_t> tx(n + 1, 0);
    tx[0] = REG_FIFO;
    std::vector<uint8_t> rx = bus.frame(tx);
    return std::vector<uint8_t>(rx.begin() + 1, rx.end());
  }
  bool wait_for_reg(int reg, int value, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      if (vboard_peek(reg) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return vboard_peek(reg) == value;
  }
  void listen() {
    lora_standby();
    bus.write_reg(REG_OP_MODE, LORA_RX);
  }
};

TEST_F(Chip, PowerOnValuesAreTheDatasheets) {
  EXPECT_EQ(bus.read_reg(REG_OP_MODE), 0x09) << "FSK, low-frequency mode, standby";
  EXPECT_EQ(bus.read_reg(REG_VERSION), 0x12);
  bus.write_reg(REG_OP_MODE, LORA_SLEEP);
  struct Case {
    int reg, value;
  };
  const Case cases[] = {
      {0x06, 0x6C}, {0x07, 0x80}, {0x08, 0x00}, {0x09, 0x4F}, {0x0C, 0x20}, {0x0D, 0x00},
      {0x0E, 0x80}, {0x0F, 0x00}, {0x11, 0x00}, {0x12, 0x00}, {0x18, 0x10}, {0x1D, 0x72},
      {0x1E, 0x70}, {0x20, 0x00}, {0x21, 0x08}, {0x22, 0x01}, {0x23, 0xFF}, {0x26, 0x00},
      {0x31, 0xC3}, {0x37, 0x0A}, {0x39, 0x12}, {0x40, 0x00}, {0x42, 0x12},
  };
  for (const Case &c : cases) EXPECT_EQ(bus.read_reg(c.reg), c.value) << "register 0x" << std::hex << c.reg;
}

TEST_F(Chip, LongRangeModeChangesOnlyInSleep) {
  struct Case {
    int write, reads;
  };
  // From power-on FSK standby (0x09), in order.
  const Case steps[] = {
      {0x81, 0x01},  // LoRa standby asked outside sleep: stays FSK
      {0x80, 0x80},  // a write that asks for sleep takes the bit
      {0x81, 0x81},  // LoRa standby
      {0x01, 0x81},  // FSK asked outside sleep: stays LoRa
      {0x00, 0x00},  // sleep: back to FSK
  };
  for (const Case &s : steps) {
    bus.write_reg(REG_OP_MODE, s.write);
    EXPECT_EQ(bus.read_reg(REG_OP_MODE), s.reads) << "after writing 0x" << std::hex << s.write;
  }
}

TEST_F(Chip, BurstsMoveThroughRegistersButStayOnTheFifo) {
  lora_standby();
  std::vector<uint8_t> frf = bus.frame({REG_FRF_MSB, 0, 0, 0});
  EXPECT_EQ(frf, (std::vector<uint8_t>{0x00, 0x6C, 0x80, 0x00}));
  bus.frame({0x80 | REG_FRF_MSB, 0xD9, 0x06, 0x8B});
  EXPECT_EQ(vboard_peek(0x06), 0xD9);
  EXPECT_EQ(vboard_peek(0x07), 0x06);
  EXPECT_EQ(vboard_peek(0x08), 0x8B);

  load_fifo(0xFE, {1, 2, 3, 4});
  EXPECT_EQ(vboard_peek(REG_FIFO_ADDR_PTR), 0x02) << "the pointer wraps at 256";
  EXPECT_EQ(vboard_fifo_peek(0xFE), 1);
  EXPECT_EQ(vboard_fifo_peek(0xFF), 2);
  EXPECT_EQ(vboard_fifo_peek(0x00), 3);
  EXPECT_EQ(vboard_fifo_peek(0x01), 4);
  EXPECT_EQ(read_fifo(0xFE, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(Chip, SleepLosesTheFifoAndCannotReachIt) {
  lora_standby();
  load_fifo(0x00, {0xAA, 0xBB});
  bus.write_reg(REG_OP_MODE, LORA_SLEEP);
  EXPECT_EQ(vboard_fifo_peek(0x00), 0);
  load_fifo(0x00, {0xCC});  // written in sleep: lost
  bus.write_reg(REG_OP_MODE, LORA_STDBY);
  EXPECT_EQ(read_fifo(0x00, 2), (std::vector<uint8_t>{0, 0}));
  // Standby and back keeps it.
  load_fifo(0x10, {0x5A});
  bus.write_reg(REG_OP_MODE, LORA_RX);
  bus.write_reg(REG_OP_MODE, LORA_STDBY);
  EXPECT_EQ(read_fifo(0x10, 1)[0], 0x5A);
}

TEST_F(Chip, IrqFlagsClearWhereOneIsWritten) {
  lora_standby();
  vboard_poke(REG_IRQ_FLAGS, IRQ_RX_DONE | IRQ_CRC_ERROR | IRQ_TX_DONE);
  bus.write_reg(REG_IRQ_FLAGS, IRQ_TX_DONE);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_RX_DONE | IRQ_CRC_ERROR);
  bus.write_reg(REG_IRQ_FLAGS, 0x00);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_RX_DONE | IRQ_CRC_ERROR);
  bus.write_reg(REG_IRQ_FLAGS, 0xFF);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), 0);
}

TEST_F(Chip, TransmissionSendsTheFifoFromTheTxBaseThenSetsTxDoneAndStandsBy) {
  lora_standby();
  bus.write_reg(REG_FIFO_TX_BASE, 0x20);
  load_fifo(0x20, {'p', 'i', 'n', 'g'});
  bus.write_reg(REG_PAYLOAD_LENGTH, 4);
  bus.write_reg(REG_OP_MODE, LORA_TX);
  EXPECT_EQ(bus.read_reg(REG_OP_MODE), LORA_TX);
  ASSERT_TRUE(wait_for_reg(REG_OP_MODE, LORA_STDBY, 5000));
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_TX_DONE);
}

TEST_F(Chip, MaskedTxDoneIsNeverSet) {
  lora_standby();
  bus.write_reg(REG_IRQ_MASK, IRQ_TX_DONE);
  bus.write_reg(REG_OP_MODE, LORA_TX);
  ASSERT_TRUE(wait_for_reg(REG_OP_MODE, LORA_STDBY, 5000));
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), 0);
}

TEST_F(Chip, NoTxDoneFaultKeepsTheChipTransmitting) {
  vboard_fault(VBOARD_FAULT_NO_TXDONE, 1, 0);
  lora_standby();
  bus.write_reg(REG_OP_MODE, LORA_TX);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // far past the 1-byte airtime
  EXPECT_EQ(bus.read_reg(REG_OP_MODE), LORA_TX);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), 0);
}

// DIO0 reaches its GPIO line; returns whether a rising edge woke a poller.
class Dio0 : public Chip {
 protected:
  int dio0 = -1;
  void SetUp() override {
    Chip::SetUp();
    ASSERT_GT(sysfs_write("/sys/class/gpio/export", "4"), 0);
    ASSERT_GT(sysfs_write(line_path(kDio0, "edge"), "rising"), 0);
    dio0 = open(line_path(kDio0, "value").c_str(), O_RDONLY);
    ASSERT_GE(dio0, 0);
    char buf[4];
    ASSERT_EQ(read(dio0, buf, sizeof buf), 2);
  }
  void TearDown() override {
    close(dio0);
    Chip::TearDown();
  }
  bool rose(int timeout_ms) {
    struct pollfd p = {dio0, POLLPRI | POLLERR, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLPRI);
  }
};

TEST_F(Dio0, FollowsTheMappedFlag) {
  struct Case {
    int mapping;
    int flag;
    bool high;
  };
  const Case cases[] = {
      {0x00, IRQ_RX_DONE, true},  {0x00, IRQ_TX_DONE, false}, {0x40, IRQ_TX_DONE, true},
      {0x40, IRQ_RX_DONE, false}, {0x80, 0x04, true},         {0xC0, 0xFF, false},
  };
  lora_standby();
  for (const Case &c : cases) {
    bus.write_reg(REG_IRQ_FLAGS, 0xFF);
    bus.write_reg(REG_DIO_MAPPING_1, c.mapping);
    vboard_poke(REG_IRQ_FLAGS, c.flag);
    EXPECT_EQ(vboard_line_level(kDio0), c.high ? 1 : 0) << "mapping 0x" << std::hex << c.mapping;
    bus.write_reg(REG_IRQ_FLAGS, 0xFF);
    EXPECT_EQ(vboard_line_level(kDio0), 0);
  }
}

TEST_F(Dio0, RisesAtTheEndOfATransmissionWhenMappedToTxDone) {
  lora_standby();
  bus.write_reg(REG_DIO_MAPPING_1, 0x40);
  bus.write_reg(REG_OP_MODE, LORA_TX);
  EXPECT_TRUE(rose(5000));
  EXPECT_EQ(vboard_peek(REG_OP_MODE), LORA_STDBY);
}

TEST_F(Dio0, StaysLowOnTxDoneWhenMappedToRxDone) {
  lora_standby();
  bus.write_reg(REG_OP_MODE, LORA_TX);
  ASSERT_TRUE(wait_for_reg(REG_OP_MODE, LORA_STDBY, 5000));
  EXPECT_FALSE(rose(20));
}

TEST_F(Dio0, RisesOnAReceivedPacket) {
  listen();
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vboard_inject_packet(reinterpret_cast<const uint8_t *>("hi"), 2, 1, -40, 8);
  });
  EXPECT_TRUE(rose(5000));
  sender.join();
  EXPECT_EQ(vboard_peek(REG_IRQ_FLAGS) & IRQ_RX_DONE, IRQ_RX_DONE);
}

TEST_F(Chip, ReceivedPacketLandsAtRxCurrentAddrWithItsLengthAndSignal) {
  bus.write_reg(REG_OP_MODE, LORA_SLEEP);
  bus.write_reg(REG_MODEM_CONFIG_2, 0x74);  // SF7, payload CRC on
  bus.write_reg(REG_FIFO_RX_BASE, 0x10);
  listen();
  const uint8_t first[] = {1, 2, 3}, second[] = {9, 8, 7, 6, 5};
  ASSERT_EQ(vboard_inject_packet(first, 3, 1, -60.0, 7.25), 1);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_RX_DONE | IRQ_VALID_HEADER);
  EXPECT_EQ(bus.read_reg(REG_FIFO_RX_CURRENT), 0x10);
  EXPECT_EQ(bus.read_reg(REG_RX_NB_BYTES), 3);
  EXPECT_EQ(read_fifo(0x10, 3), std::vector<uint8_t>(first, first + 3));
  EXPECT_EQ(bus.read_reg(REG_PKT_SNR), 29) << "7.25 dB in quarter dB";
  EXPECT_EQ(bus.read_reg(REG_PKT_RSSI), 104) << "434 MHz is on the LF port: -164 + 104 = -60";
  EXPECT_EQ(bus.read_reg(REG_OP_MODE), LORA_RX) << "continuous RX goes on";
  EXPECT_EQ(bus.read_reg(REG_MODEM_STAT) & 0x1F, 0x10) << "modem clear again";

  // The next packet follows the first in the FIFO.
  bus.write_reg(REG_IRQ_FLAGS, 0xFF);
  ASSERT_EQ(vboard_inject_packet(second, 5, 0, -100.0, -5.0), 1);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_RX_DONE | IRQ_CRC_ERROR | IRQ_VALID_HEADER);
  EXPECT_EQ(bus.read_reg(REG_FIFO_RX_CURRENT), 0x13);
  EXPECT_EQ(bus.read_reg(REG_RX_NB_BYTES), 5);
  EXPECT_EQ(read_fifo(0x13, 5), std::vector<uint8_t>(second, second + 5));
  EXPECT_EQ(bus.read_reg(REG_PKT_SNR), 0xEC) << "-5 dB, two's complement";
  EXPECT_EQ(bus.read_reg(REG_PKT_RSSI), 69) << "-164 + 69 - 5 = -100";
}

TEST_F(Chip, RssiUsesTheHfPortOffsetAboveItsBand) {
  bus.write_reg(REG_OP_MODE, LORA_SLEEP);
  bus.frame({0x80 | REG_FRF_MSB, 0xD9, 0x06, 0x8B});  // 868.1 MHz
  listen();
  ASSERT_EQ(vboard_inject_packet(reinterpret_cast<const uint8_t *>("x"), 1, 1, -60.0, 5.0), 1);
  EXPECT_EQ(bus.read_reg(REG_PKT_RSSI), 97) << "-157 + 97 = -60";
}

// In receive mode RegRssiValue shows the channel: on a quiet air, the noise
// floor of the receiver's bandwidth (thermal noise, -174 dBm/Hz, plus the
// receiver's noise figure); RegRssiWideband's low bits vary from read to
// read, which the datasheet's random number generation relies on.
TEST_F(Chip, InReceiveModeRssiShowsTheNoiseFloorAndWidebandRssiVaries) {
  struct Case {
    int bw;                  // RegModemConfig1 Bw field
    double floor_dbm;        // -174 + 10 log10(bandwidth)
  };
  const Case cases[] = {{7, -123.0}, {9, -117.0}, {0, -135.1}};
  for (const Case &c : cases) {
    SCOPED_TRACE("Bw field " + std::to_string(c.bw));
    lora_standby();
    bus.write_reg(REG_MODEM_CONFIG_1, c.bw << 4 | 0x02);
    bus.write_reg(REG_OP_MODE, LORA_RX);
    double dbm = -164 + bus.read_reg(0x1B);  // 434 MHz at power-on: the LF port's offset
    EXPECT_GT(dbm, c.floor_dbm) << "above thermal noise";
    EXPECT_LT(dbm, c.floor_dbm + 12) << "by no more than a receiver's noise figure";
  }
  int ones = 0, changes = 0, last = -1;
  for (int i = 0; i < 64; i++) {
    int v = bus.read_reg(0x2C);
    ones += v & 1;
    if (last >= 0 && v != last) changes++;
    last = v;
  }
  EXPECT_GT(ones, 8);
  EXPECT_LT(ones, 56);
  EXPECT_GT(changes, 16);
}

TEST_F(Chip, CrcErrorNeedsCrcOnAndMaskedFlagsStayClear) {
  listen();  // payload CRC off at reset
  ASSERT_EQ(vboard_inject_packet(reinterpret_cast<const uint8_t *>("x"), 1, 0, -60, 5), 1);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_RX_DONE | IRQ_VALID_HEADER);
  bus.write_reg(REG_IRQ_FLAGS, 0xFF);
  bus.write_reg(REG_IRQ_MASK, IRQ_VALID_HEADER | IRQ_RX_DONE);
  ASSERT_EQ(vboard_inject_packet(reinterpret_cast<const uint8_t *>("y"), 1, 1, -60, 5), 1);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), 0);
  EXPECT_EQ(bus.read_reg(REG_RX_NB_BYTES), 1) << "the packet still arrived";
}

TEST_F(Chip, ImplicitHeaderModeGivesNoValidHeader) {
  bus.write_reg(REG_OP_MODE, LORA_SLEEP);
  bus.write_reg(REG_MODEM_CONFIG_1, 0x73);
  listen();
  ASSERT_EQ(vboard_inject_packet(reinterpret_cast<const uint8_t *>("x"), 1, 1, -60, 5), 1);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_RX_DONE);
}

TEST_F(Chip, APacketIsMissedOutsideContinuousRx) {
  lora_standby();
  EXPECT_EQ(vboard_inject_packet(reinterpret_cast<const uint8_t *>("x"), 1, 1, -60, 5), 0);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), 0);
}

TEST_F(Chip, ResetLineHoldsTheChipAndItsRisingEdgeRestoresPowerOnValues) {
  lora_standby();
  bus.write_reg(REG_PA_CONFIG, 0x8F);
  load_fifo(0, {0x77});
  drive(bus.reset, 0);
  EXPECT_EQ(bus.read_reg(REG_VERSION), 0x00) << "held in reset";
  bus.write_reg(REG_PA_CONFIG, 0x81);  // ignored
  EXPECT_EQ(vboard_count(VBOARD_CNT_CHIP_RESETS), 0u);
  drive(bus.reset, 1);
  EXPECT_EQ(vboard_count(VBOARD_CNT_CHIP_RESETS), 1u);
  EXPECT_EQ(bus.read_reg(REG_VERSION), 0x12);
  EXPECT_EQ(bus.read_reg(REG_OP_MODE), 0x09);
  EXPECT_EQ(bus.read_reg(REG_PA_CONFIG), 0x4F);
  EXPECT_EQ(vboard_fifo_peek(0), 0);
}

TEST_F(Chip, NoChipFaultReadsZeroEverywhereWhileWritesGoOn) {
  vboard_fault(VBOARD_FAULT_NO_CHIP, 1, 0);
  EXPECT_EQ(bus.read_reg(REG_VERSION), 0);
  EXPECT_EQ(bus.read_reg(REG_OP_MODE), 0);
  bus.write_reg(REG_OP_MODE, LORA_SLEEP);  // MOSI still reaches the chip
  vboard_fault(VBOARD_FAULT_NO_CHIP, 0, 0);
  EXPECT_EQ(bus.read_reg(REG_VERSION), 0x12);
  EXPECT_EQ(bus.read_reg(REG_OP_MODE), LORA_SLEEP);
}

TEST_F(Chip, VersionFaultShowsAnotherSilicon) {
  vboard_fault(VBOARD_FAULT_VERSION, 1, 0x22);
  EXPECT_EQ(bus.read_reg(REG_VERSION), 0x22);
}

TEST_F(Chip, RegisterAccessesAreTracedWithTheirThread) {
  lora_standby();
  vboard_trace_clear();
  bus.write_reg(REG_PA_CONFIG, 0x8F);
  int lna = 0;
  std::thread other([&] { lna = bus.read_reg(REG_LNA); });
  other.join();
  std::vector<vboard_event> ev = events(VBOARD_EV_REG);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].reg, REG_PA_CONFIG);
  EXPECT_EQ(ev[0].value, 0x8F);
  EXPECT_EQ(ev[0].write, 1);
  EXPECT_EQ(ev[1].reg, REG_LNA);
  EXPECT_EQ(ev[1].value, 0x20);
  EXPECT_EQ(ev[1].write, 0);
  EXPECT_NE(ev[0].thread, ev[1].thread);
  EXPECT_EQ(vboard_count(VBOARD_CNT_BUS_OVERLAPS), 0u);
}

TEST_F(Chip, AnotherThreadInsideAnOpenWindowCountsAsAnOverlap) {
  drive(bus.nss, 0);
  std::thread intruder([&] {
    uint8_t tx[2] = {REG_VERSION, 0}, rx[2];
    spi_message(bus.spi, tx, rx, 2);
  });
  intruder.join();
  drive(bus.nss, 1);
  EXPECT_EQ(vboard_count(VBOARD_CNT_BUS_OVERLAPS), 1u);
  bus.read_reg(REG_VERSION);
  EXPECT_EQ(vboard_count(VBOARD_CNT_BUS_OVERLAPS), 1u) << "one thread alone overlaps nothing";
}

TEST_F(Chip, ARegisterAccessCostsTwoSeeksTwoWritesAndOneIoctl) {
  uint64_t lseeks = vboard_count(VBOARD_CNT_LSEEK), writes = vboard_count(VBOARD_CNT_WRITE),
           ioctls = vboard_count(VBOARD_CNT_IOCTL), calls = vboard_count(VBOARD_CNT_DEVICE_CALLS);
  bus.read_reg(REG_VERSION);
  EXPECT_EQ(vboard_count(VBOARD_CNT_LSEEK) - lseeks, 2u);
  EXPECT_EQ(vboard_count(VBOARD_CNT_WRITE) - writes, 2u);
  EXPECT_EQ(vboard_count(VBOARD_CNT_IOCTL) - ioctls, 1u);
  EXPECT_EQ(vboard_count(VBOARD_CNT_DEVICE_CALLS) - calls, 5u);
}

TEST_F(Chip, PeekAndPokeBypassTheBus) {
  vboard_trace_clear();
  vboard_poke(REG_OP_MODE, LORA_SLEEP);
  vboard_poke(REG_OP_MODE, LORA_STDBY);
  vboard_poke(REG_PA_CONFIG, 0x8A);
  EXPECT_EQ(vboard_peek(REG_OP_MODE), LORA_STDBY);
  EXPECT_EQ(vboard_peek(REG_PA_CONFIG), 0x8A);
  vboard_poke(REG_RX_NB_BYTES, 42);  // the chip's own register, set as given
  EXPECT_EQ(bus.read_reg(REG_RX_NB_BYTES), 42);
  bus.write_reg(REG_RX_NB_BYTES, 7);  // the bus cannot write it
  EXPECT_EQ(vboard_peek(REG_RX_NB_BYTES), 42);
  EXPECT_EQ(vboard_peek(0x80), -1);
  std::vector<vboard_event> ev = events(VBOARD_EV_REG);
  ASSERT_EQ(ev.size(), 2u) << "only the two bus accesses";
}

}  // namespace
