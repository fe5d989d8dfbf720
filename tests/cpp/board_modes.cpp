// The chip's LoRa modes beyond continuous RX and TX, as the datasheet has
// them: single reception with its symbol time-out, channel activity
// detection, the DIO1 and DIO3 pins and their mappings, and what
// RegHopChannel's CrcOnPayload reads without a header. Packets come from
// vboard_inject_packet here; the air's side is in board_air.cpp.
#include <linux/gpio.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "board_util.h"

using namespace boardtest;

namespace {

typedef std::chrono::steady_clock Clock;

enum {
  REG_OP_MODE = 0x01, REG_FIFO_ADDR_PTR = 0x0D, REG_FIFO_RX_CURRENT = 0x10, REG_IRQ_MASK = 0x11,
  REG_IRQ_FLAGS = 0x12, REG_RX_NB_BYTES = 0x13, REG_MODEM_STAT = 0x18, REG_HOP_CHANNEL = 0x1C,
  REG_MODEM_CONFIG_1 = 0x1D, REG_MODEM_CONFIG_2 = 0x1E, REG_SYMB_TIMEOUT_LSB = 0x1F,
  REG_PAYLOAD_LENGTH = 0x22, REG_DIO_MAPPING_1 = 0x40,
};
enum {
  IRQ_RX_TIMEOUT = 0x80, IRQ_RX_DONE = 0x40, IRQ_CRC_ERROR = 0x20, IRQ_VALID_HEADER = 0x10,
  IRQ_TX_DONE = 0x08, IRQ_CAD_DONE = 0x04, IRQ_FHSS_CHANGE_CHANNEL = 0x02, IRQ_CAD_DETECTED = 0x01,
};
enum { LORA_SLEEP = 0x80, LORA_STDBY = 0x81, LORA_RX_SINGLE = 0x86, LORA_CAD = 0x87 };
// RegDioMapping1: DIO0 in bits 7-6, DIO1 in 5-4, DIO2 in 3-2, DIO3 in 1-0.
enum { DIO0_CAD_DONE = 0x80, DIO1_RX_TIMEOUT = 0x00, DIO1_CAD_DETECTED = 0x20, DIO3_CAD_DONE = 0x00,
       DIO3_VALID_HEADER = 0x01, DIO3_CRC_ERROR = 0x02 };
const int kHopCrcOnPayload = 0x40;

// Header pins the tests wire to the chip's DIO1 and DIO3.
const int kDio1 = 23;
const int kDio3 = 24;
const char kDio1Env[] = "VOSTEL_SIM_DIO1";
const char kDio3Env[] = "VOSTEL_SIM_DIO3";

const double kSymbolMsSf7 = 1.024;  // 2^7 / 125 kHz

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The chip with DIO1 and DIO3 wired to header pins, both exported as inputs.
class Modes : public ChipTest {
 protected:
  void SetUp() override {
    setenv(kDio1Env, std::to_string(kDio1).c_str(), 1);
    setenv(kDio3Env, std::to_string(kDio3).c_str(), 1);
    ChipTest::SetUp();
    for (int pin : {kDio0, kDio1, kDio3}) {
      ASSERT_GT(sysfs_write("/sys/class/gpio/export", std::to_string(pin)), 0);
      ASSERT_GT(sysfs_write(line_path(pin, "direction"), "in"), 0);
    }
  }
  void TearDown() override {
    unsetenv(kDio1Env);
    unsetenv(kDio3Env);
    ChipTest::TearDown();
  }
  // LoRa standby with every flag clear and the RX single window set.
  void prepare(int symbols) {
    lora_standby();
    bus.write_reg(REG_IRQ_FLAGS, 0xFF);
    bus.write_reg(REG_MODEM_CONFIG_2, 0x70 | ((symbols >> 8) & 0x03));  // SF7, SymbTimeout(9:8)
    bus.write_reg(REG_SYMB_TIMEOUT_LSB, symbols & 0xFF);
  }
  // Waits for the chip to leave `mode`; the milliseconds it took, or -1.
  double time_in(int mode, int timeout_ms) {
    auto t0 = Clock::now();
    while (vboard_peek(REG_OP_MODE) == mode) {
      if (ms_since(t0) > timeout_ms) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ms_since(t0);
  }
  bool inject(const char *text, bool crc_broken) {
    return vboard_inject_packet(reinterpret_cast<const uint8_t *>(text), static_cast<int>(strlen(text)),
                                crc_broken ? 0 : 1, -60, 8) == 1;
  }
};

// ---- single reception ----------------------------------------------------------

// The window is RegSymbTimeout symbols, its two high bits in
// RegModemConfig2; with nothing heard the chip sets RxTimeout and stands by.
TEST_F(Modes, RxSingleTimesOutAfterItsWindowAndStandsBy) {
  struct Case {
    int symbols;
  } cases[] = {{10}, {0x64}, {0x100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.symbols) + " symbols");
    prepare(c.symbols);
    bus.write_reg(REG_DIO_MAPPING_1, DIO1_RX_TIMEOUT);
    auto t0 = Clock::now();
    bus.write_reg(REG_OP_MODE, LORA_RX_SINGLE);
    EXPECT_EQ(bus.read_reg(REG_OP_MODE), LORA_RX_SINGLE) << "listening";
    double ms = time_in(LORA_RX_SINGLE, 5000);
    ASSERT_GE(ms, 0) << "no time-out";
    double window = c.symbols * kSymbolMsSf7;
    printf("    window %.3f ms, timed out after %.3f ms\n", window, ms_since(t0));
    EXPECT_GE(ms_since(t0), window * 0.99);
    EXPECT_EQ(bus.read_reg(REG_OP_MODE), LORA_STDBY);
    EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_RX_TIMEOUT);
    EXPECT_EQ(vboard_line_level(kDio1), 1) << "DIO1 mapped to RxTimeout";
    bus.write_reg(REG_IRQ_FLAGS, 0xFF);
    EXPECT_EQ(vboard_line_level(kDio1), 0);
  }
}

// A packet inside the window is received as in continuous RX, and then the
// chip stands by; no time-out follows.
TEST_F(Modes, RxSinglePacketInItsWindowEndsWithRxDoneAndStandby) {
  struct Case {
    bool crc_broken;
    int dio3_mapping;
    int flags;
  } cases[] = {
      {false, DIO3_VALID_HEADER, IRQ_RX_DONE | IRQ_VALID_HEADER},
      {true, DIO3_CRC_ERROR, IRQ_RX_DONE | IRQ_CRC_ERROR | IRQ_VALID_HEADER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.crc_broken ? "CRC broken" : "CRC good");
    prepare(50);  // 51 ms
    bus.write_reg(REG_MODEM_CONFIG_2, 0x74);  // payload CRC on
    bus.write_reg(REG_DIO_MAPPING_1, c.dio3_mapping);
    bus.write_reg(REG_OP_MODE, LORA_RX_SINGLE);
    ASSERT_TRUE(inject("hello", c.crc_broken));
    EXPECT_EQ(bus.read_reg(REG_OP_MODE), LORA_STDBY);
    EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), c.flags);
    EXPECT_EQ(vboard_line_level(kDio0), 1) << "RxDone";
    EXPECT_EQ(vboard_line_level(kDio3), 1);
    EXPECT_EQ(bus.read_reg(REG_RX_NB_BYTES), 5);
    bus.write_reg(REG_FIFO_ADDR_PTR, bus.read_reg(REG_FIFO_RX_CURRENT));
    EXPECT_EQ(bus.frame({0x00, 0, 0, 0, 0, 0}), (std::vector<uint8_t>{0, 'h', 'e', 'l', 'l', 'o'}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the window
    EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS) & IRQ_RX_TIMEOUT, 0);
    EXPECT_FALSE(inject("late", false)) << "in standby the chip hears nothing";
  }
}

// A mode change inside the window ends it: no RxTimeout comes later, and
// entering single reception again starts a full window.
TEST_F(Modes, LeavingRxSingleEndsItsWindow) {
  prepare(20);  // 20.5 ms
  bus.write_reg(REG_OP_MODE, LORA_RX_SINGLE);
  bus.write_reg(REG_OP_MODE, LORA_STDBY);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), 0);

  bus.write_reg(REG_OP_MODE, LORA_RX_SINGLE);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bus.write_reg(REG_OP_MODE, LORA_STDBY);
  auto t0 = Clock::now();
  bus.write_reg(REG_OP_MODE, LORA_RX_SINGLE);
  ASSERT_GE(time_in(LORA_RX_SINGLE, 5000), 0);
  EXPECT_GE(ms_since(t0), 20 * kSymbolMsSf7 * 0.99) << "the window counts from the last entry";
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_RX_TIMEOUT);
}

// ---- channel activity detection -------------------------------------------------

// On a quiet channel CAD takes about one symbol, 2^SF / BW, then sets
// CadDone alone and stands by.
TEST_F(Modes, CadOnAQuietChannelSetsCadDoneAloneAfterOneSymbol) {
  struct Case {
    int sf, bw;
    double symbol_ms;
  } cases[] = {{7, 7, 1.024}, {12, 7, 32.768}, {9, 9, 1.024}};
  for (const Case &c : cases) {
    SCOPED_TRACE("SF" + std::to_string(c.sf) + " Bw field " + std::to_string(c.bw));
    prepare(0x64);
    bus.write_reg(REG_MODEM_CONFIG_1, c.bw << 4 | 0x02);
    bus.write_reg(REG_MODEM_CONFIG_2, c.sf << 4);
    bus.write_reg(REG_DIO_MAPPING_1, DIO0_CAD_DONE | DIO1_CAD_DETECTED | DIO3_CAD_DONE);
    auto t0 = Clock::now();
    bus.write_reg(REG_OP_MODE, LORA_CAD);
    ASSERT_GE(time_in(LORA_CAD, 5000), 0) << "CadDone never came";
    EXPECT_GE(ms_since(t0), c.symbol_ms * 0.99);
    EXPECT_EQ(bus.read_reg(REG_OP_MODE), LORA_STDBY);
    EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), IRQ_CAD_DONE);
    EXPECT_EQ(vboard_line_level(kDio0), 1);
    EXPECT_EQ(vboard_line_level(kDio3), 1);
    EXPECT_EQ(vboard_line_level(kDio1), 0) << "nothing detected";
  }
}

TEST_F(Modes, MaskedCadDoneIsNeverSet) {
  prepare(0x64);
  bus.write_reg(REG_IRQ_MASK, IRQ_CAD_DONE);
  bus.write_reg(REG_OP_MODE, LORA_CAD);
  ASSERT_GE(time_in(LORA_CAD, 5000), 0);
  EXPECT_EQ(bus.read_reg(REG_IRQ_FLAGS), 0);
  EXPECT_EQ(bus.read_reg(REG_OP_MODE), LORA_STDBY);
}

// ---- DIO1 and DIO3 ---------------------------------------------------------------

// Each pin is high while the flag its mapping selects is set (the
// datasheet's LoRa DIO mapping table); mapping 11 selects nothing.
TEST_F(Modes, Dio1AndDio3FollowTheirMappedFlags) {
  struct Case {
    int pin;
    int mapping;
    int flags;
    bool high;
  } cases[] = {
      {kDio1, 0x00, IRQ_RX_TIMEOUT, true},           {kDio1, 0x00, 0x7F, false},
      {kDio1, 0x10, IRQ_FHSS_CHANGE_CHANNEL, true},  {kDio1, 0x10, 0xFD, false},
      {kDio1, 0x20, IRQ_CAD_DETECTED, true},         {kDio1, 0x20, 0xFE, false},
      {kDio1, 0x30, 0xFF, false},
      {kDio3, 0x00, IRQ_CAD_DONE, true},             {kDio3, 0x00, 0xFB, false},
      {kDio3, 0x01, IRQ_VALID_HEADER, true},         {kDio3, 0x01, 0xEF, false},
      {kDio3, 0x02, IRQ_CRC_ERROR, true},            {kDio3, 0x02, 0xDF, false},
      {kDio3, 0x03, 0xFF, false},
  };
  lora_standby();
  for (const Case &c : cases) {
    SCOPED_TRACE("DIO" + std::to_string(c.pin == kDio1 ? 1 : 3) + " mapping " + std::to_string(c.mapping) +
                 ", flags " + std::to_string(c.flags));
    bus.write_reg(REG_IRQ_FLAGS, 0xFF);
    bus.write_reg(REG_DIO_MAPPING_1, c.mapping);
    vboard_poke(REG_IRQ_FLAGS, c.flags);
    EXPECT_EQ(vboard_line_level(c.pin), c.high ? 1 : 0);
    bus.write_reg(REG_IRQ_FLAGS, 0xFF);
    EXPECT_EQ(vboard_line_level(c.pin), 0);
  }
}

// DIO1's edges reach a program through either GPIO face, as DIO0's do.
TEST_F(Modes, Dio1EdgesReachTheSysfsValueFile) {
  ASSERT_GT(sysfs_write(line_path(kDio1, "edge"), "rising"), 0);
  int fd = open(line_path(kDio1, "value").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4];
  ASSERT_EQ(read(fd, buf, sizeof buf), 2);
  prepare(10);
  bus.write_reg(REG_OP_MODE, LORA_RX_SINGLE);
  struct pollfd p = {fd, POLLPRI | POLLERR, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & POLLPRI);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(buf[0], '1');
  close(fd);
}

TEST_F(Modes, Dio1EdgesReachALineRequest) {
  ASSERT_GT(sysfs_write("/sys/class/gpio/unexport", std::to_string(kDio1)), 0);
  int chip = open("/dev/gpiochip0", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(chip, 0);
  struct gpio_v2_line_request req;
  memset(&req, 0, sizeof req);
  req.offsets[0] = kDio1;
  req.num_lines = 1;
  strcpy(req.consumer, "test");
  req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
  ASSERT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req), 0);
  close(chip);
  prepare(10);
  bus.write_reg(REG_OP_MODE, LORA_RX_SINGLE);
  struct pollfd p = {req.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  struct gpio_v2_line_event e;
  ASSERT_EQ(read(req.fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
  EXPECT_EQ(e.id, static_cast<uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
  EXPECT_EQ(e.offset, static_cast<uint32_t>(kDio1));
  close(req.fd);
}

// Without the runner's wiring DIO1 and DIO3 reach no line: the default
// board is wired as before.
class Unwired : public ChipTest {};

TEST_F(Unwired, Dio1AndDio3ReachNoLineByDefault) {
  for (int pin : {kDio0, kDio1, kDio3}) {
    ASSERT_GT(sysfs_write("/sys/class/gpio/export", std::to_string(pin)), 0);
    ASSERT_GT(sysfs_write(line_path(pin, "direction"), "in"), 0);
  }
  lora_standby();
  bus.write_reg(REG_DIO_MAPPING_1, DIO1_RX_TIMEOUT | DIO3_CAD_DONE);
  vboard_poke(REG_IRQ_FLAGS, IRQ_RX_TIMEOUT | IRQ_CAD_DONE | IRQ_RX_DONE);
  EXPECT_EQ(vboard_line_level(kDio1), 0);
  EXPECT_EQ(vboard_line_level(kDio3), 0);
  EXPECT_EQ(vboard_line_level(kDio0), 1) << "DIO0 as ever";
}

// ---- CrcOnPayload without a header -----------------------------------------------

// The datasheet defines RegHopChannel's CrcOnPayload for explicit header
// mode only (taken from the received header); without a header the chip has
// nothing to take it from, and the board leaves it as the last header set it.
TEST_F(Modes, CrcOnPayloadKeepsTheLastHeadersValueInImplicitHeaderMode) {
  lora_standby();
  bus.write_reg(REG_MODEM_CONFIG_2, 0x74);  // CRC on: a header that says so
  bus.write_reg(REG_OP_MODE, 0x85);
  ASSERT_TRUE(inject("a", false));
  EXPECT_EQ(bus.read_reg(REG_HOP_CHANNEL) & kHopCrcOnPayload, kHopCrcOnPayload);
  bus.write_reg(REG_OP_MODE, LORA_STDBY);
  bus.write_reg(REG_MODEM_CONFIG_1, 0x73);  // implicit header
  bus.write_reg(REG_MODEM_CONFIG_2, 0x70);  // the receiver expects no CRC
  bus.write_reg(REG_PAYLOAD_LENGTH, 1);
  bus.write_reg(REG_OP_MODE, 0x85);
  ASSERT_TRUE(inject("b", false));
  EXPECT_EQ(bus.read_reg(REG_HOP_CHANNEL) & kHopCrcOnPayload, kHopCrcOnPayload);
}

}  // namespace
