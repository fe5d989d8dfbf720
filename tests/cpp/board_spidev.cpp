// The spidev devices: set-up requests, messages, refusals, and the chip
// reached through them with chip select on a sysfs GPIO line.
#include <termios.h>

#include <thread>

#include "board_util.h"

using namespace boardtest;

namespace {

class Spidev : public BoardTest {};

TEST_F(Spidev, RegisterReadThroughRawSpidevGetsTheVersionOnlyWithChipSelectLow) {
  int spi = open(kSpidev, O_RDWR);
  ASSERT_GE(spi, 0);
  uint8_t mode = SPI_NO_CS, bits = 8;
  uint32_t speed = 5000000;
  ASSERT_EQ(ioctl(spi, SPI_IOC_WR_MODE, &mode), 0);
  ASSERT_EQ(ioctl(spi, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
  ASSERT_EQ(ioctl(spi, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
  int nss = open_output(kNss, 1);

  uint8_t tx[2] = {0x42, 0x00}, rx[2] = {0xEE, 0xEE};
  drive(nss, 0);
  EXPECT_EQ(spi_message(spi, tx, rx, 2), 2);
  drive(nss, 1);
  EXPECT_EQ(rx[1], 0x12);
  EXPECT_EQ(vboard_count(VBOARD_CNT_CS_HIGH_TRANSFERS), 0u);

  // Chip select left high: the transfer reaches no chip.
  vboard_trace_clear();
  uint8_t rx2[2] = {0xEE, 0xEE};
  EXPECT_EQ(spi_message(spi, tx, rx2, 2), 2);
  EXPECT_EQ(rx2[0], 0x00);
  EXPECT_EQ(rx2[1], 0x00);
  EXPECT_EQ(vboard_count(VBOARD_CNT_CS_HIGH_TRANSFERS), 1u);
  EXPECT_TRUE(events(VBOARD_EV_REG).empty());
  std::vector<vboard_event> spi_events = events(VBOARD_EV_SPI);
  ASSERT_EQ(spi_events.size(), 1u);
  EXPECT_EQ(spi_events[0].cs_low, 0);
  close(nss);
  close(spi);
}

TEST_F(Spidev, ChipSelectLineNeverExportedMeansNoChip) {
  int spi = spi_open_configured();
  uint8_t tx[2] = {0x42, 0x00}, rx[2] = {0xEE, 0xEE};
  EXPECT_EQ(spi_message(spi, tx, rx, 2), 2);
  EXPECT_EQ(rx[1], 0x00);
  EXPECT_EQ(vboard_count(VBOARD_CNT_CS_HIGH_TRANSFERS), 1u);
  close(spi);
}

TEST_F(Spidev, SettingsReadBackAsWritten) {
  int spi = open(kSpidev, O_RDWR);
  ASSERT_GE(spi, 0);
  uint8_t mode = SPI_NO_CS | SPI_CPHA, bits = 16, lsb = 1, got8 = 0;
  uint32_t speed = 8000000, got32 = 0;
  ASSERT_EQ(ioctl(spi, SPI_IOC_WR_MODE, &mode), 0);
  ASSERT_EQ(ioctl(spi, SPI_IOC_RD_MODE, &got8), 0);
  EXPECT_EQ(got8, mode);
  ASSERT_EQ(ioctl(spi, SPI_IOC_WR_LSB_FIRST, &lsb), 0);
  ASSERT_EQ(ioctl(spi, SPI_IOC_RD_LSB_FIRST, &got8), 0);
  EXPECT_EQ(got8, 1);
  ASSERT_EQ(ioctl(spi, SPI_IOC_RD_MODE32, &got32), 0);
  EXPECT_EQ(got32, static_cast<uint32_t>(SPI_NO_CS | SPI_CPHA | SPI_LSB_FIRST));
  ASSERT_EQ(ioctl(spi, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
  ASSERT_EQ(ioctl(spi, SPI_IOC_RD_BITS_PER_WORD, &got8), 0);
  EXPECT_EQ(got8, 16);
  ASSERT_EQ(ioctl(spi, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
  ASSERT_EQ(ioctl(spi, SPI_IOC_RD_MAX_SPEED_HZ, &got32), 0);
  EXPECT_EQ(got32, speed);
  uint32_t mode32 = SPI_CPOL;
  ASSERT_EQ(ioctl(spi, SPI_IOC_WR_MODE32, &mode32), 0);
  ASSERT_EQ(ioctl(spi, SPI_IOC_RD_MODE, &got8), 0);
  EXPECT_EQ(got8, SPI_CPOL);
  close(spi);
}

TEST_F(Spidev, RefusedRequestsFailAsTheKernelDoesAndKeepTheOldSetting) {
  int spi = spi_open_configured();
  struct Case {
    const char *what;
    unsigned long request;
    uint32_t value;
    int err;
  };
  const Case cases[] = {
      {"SPI_READY is not a mode the controller has", SPI_IOC_WR_MODE, SPI_READY, EINVAL},
      {"a bit outside the user mode mask", SPI_IOC_WR_MODE32, SPI_CS_WORD, EINVAL},
      {"speed 0", SPI_IOC_WR_MAX_SPEED_HZ, 0, EINVAL},
      {"33-bit words", SPI_IOC_WR_BITS_PER_WORD, 33, EINVAL},
      {"an unknown spidev request", _IOR(SPI_IOC_MAGIC, 9, __u8), 0, ENOTTY},
      {"another driver's request", _IOR('t', 1, __u8), 0, ENOTTY},
      {"a message that reads instead of writes", _IOR(SPI_IOC_MAGIC, 0, char[32]), 0, ENOTTY},
      {"a message of a size that is no whole transfer", _IOW(SPI_IOC_MAGIC, 0, char[40]), 0, EINVAL},
  };
  for (const Case &c : cases) {
    uint32_t v = c.value;
    errno = 0;
    EXPECT_EQ(ioctl(spi, c.request, &v), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  errno = 0;
  EXPECT_EQ(ioctl(spi, SPI_IOC_RD_MODE, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  EXPECT_EQ(ioctl(spi, _IO(SPI_IOC_MAGIC, 7), nullptr), -1) << "unknown comes before the address";
  EXPECT_EQ(errno, ENOTTY);
  errno = 0;
  EXPECT_EQ(ioctl(spi, TCGETS, nullptr), -1) << "a terminal request";
  EXPECT_EQ(errno, ENOTTY);
  uint8_t mode = 0xFF, bits = 0;
  uint32_t speed = 0;
  ioctl(spi, SPI_IOC_RD_MODE, &mode);
  ioctl(spi, SPI_IOC_RD_BITS_PER_WORD, &bits);
  ioctl(spi, SPI_IOC_RD_MAX_SPEED_HZ, &speed);
  EXPECT_EQ(mode, SPI_NO_CS);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(speed, 5000000u);
  close(spi);
}

TEST_F(Spidev, MessagesOfSeveralTransfersMakeOneFrameAndReturnTheTotal) {
  Bus bus;
  bus.open_all();
  // Address in the first transfer, three bytes of RegFrf in the second.
  uint8_t addr = 0x06, zeros[3] = {0, 0, 0}, rx0 = 0xEE, rx[3] = {0, 0, 0};
  struct spi_ioc_transfer x[2];
  memset(x, 0, sizeof x);
  x[0].tx_buf = reinterpret_cast<uintptr_t>(&addr);
  x[0].rx_buf = reinterpret_cast<uintptr_t>(&rx0);
  x[0].len = 1;
  x[1].tx_buf = reinterpret_cast<uintptr_t>(zeros);
  x[1].rx_buf = reinterpret_cast<uintptr_t>(rx);
  x[1].len = 3;
  drive(bus.nss, 0);
  EXPECT_EQ(ioctl(bus.spi, SPI_IOC_MESSAGE(2), x), 4);
  drive(bus.nss, 1);
  EXPECT_EQ(rx[0], 0x6C);
  EXPECT_EQ(rx[1], 0x80);
  EXPECT_EQ(rx[2], 0x00);
  EXPECT_EQ(ioctl(bus.spi, SPI_IOC_MESSAGE(0), x), 0);
  bus.close_all();
}

TEST_F(Spidev, MessageLongerThanTheBufferFailsWithEmsgsize) {
  int spi = spi_open_configured();
  std::vector<uint8_t> tx(4097), rx(4097);
  errno = 0;
  EXPECT_EQ(spi_message(spi, tx.data(), rx.data(), 4097), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(spi_message(spi, tx.data(), rx.data(), 4096), 4096);
  close(spi);
}

TEST_F(Spidev, ZeroSpeedAndWordSizeInATransferMeanTheDevicesOwn) {
  int spi = spi_open_configured(8000000);
  uint8_t tx[2] = {0x42, 0}, rx[2];
  struct spi_ioc_transfer x;
  memset(&x, 0, sizeof x);
  x.tx_buf = reinterpret_cast<uintptr_t>(tx);
  x.rx_buf = reinterpret_cast<uintptr_t>(rx);
  x.len = 2;
  x.delay_usecs = 7;
  ASSERT_EQ(ioctl(spi, SPI_IOC_MESSAGE(1), &x), 2);
  std::vector<vboard_event> ev = events(VBOARD_EV_SPI);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].speed_hz, 8000000u);
  EXPECT_EQ(ev[0].bits_per_word, 8);
  EXPECT_EQ(ev[0].delay_usecs, 7);
  EXPECT_EQ(ev[0].len, 2);
  close(spi);
}

TEST_F(Spidev, SpeedReturnsToTheMaximumAfterTheLastCloseButTheModeStays) {
  int spi = spi_open_configured(5000000);
  close(spi);
  spi = open(kSpidev, O_RDWR);
  uint32_t speed = 0;
  uint8_t mode = 0;
  ioctl(spi, SPI_IOC_RD_MAX_SPEED_HZ, &speed);
  ioctl(spi, SPI_IOC_RD_MODE, &mode);
  EXPECT_EQ(speed, 125000000u);
  EXPECT_EQ(mode, SPI_NO_CS);
  close(spi);
}

TEST_F(Spidev, DevicesThatAreNotThereOrNotSpi) {
  errno = 0;
  EXPECT_EQ(open("/dev/spidev9.9", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(access("/dev/spidev9.9", F_OK), -1);
  EXPECT_EQ(access("/dev/spidev0.1", F_OK), 0);
  // A file that is not an SPI device refuses the request by itself.
  int null_fd = open("/dev/null", O_RDWR);
  ASSERT_GE(null_fd, 0);
  uint8_t mode = SPI_NO_CS;
  errno = 0;
  EXPECT_EQ(ioctl(null_fd, SPI_IOC_WR_MODE, &mode), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(null_fd);
  // The second device exists but its bus has no chip on it.
  Bus bus;
  bus.open_all();
  int other = spi_open_configured();
  close(other);
  other = open("/dev/spidev0.1", O_RDWR);
  ASSERT_GE(other, 0);
  uint8_t tx[2] = {0x42, 0}, rx[2] = {0xEE, 0xEE};
  drive(bus.nss, 0);
  EXPECT_EQ(spi_message(other, tx, rx, 2), 2);
  drive(bus.nss, 1);
  EXPECT_EQ(rx[1], 0x00);
  close(other);
  bus.close_all();
}

TEST_F(Spidev, ReadAndWriteAreHalfDuplexTransfers) {
  Bus bus;
  bus.open_all();
  uint8_t addr = 0x42, got = 0xEE;
  drive(bus.nss, 0);
  EXPECT_EQ(write(bus.spi, &addr, 1), 1);
  EXPECT_EQ(read(bus.spi, &got, 1), 1);
  drive(bus.nss, 1);
  EXPECT_EQ(got, 0x12);
  errno = 0;
  EXPECT_EQ(lseek(bus.spi, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  bus.close_all();
}

TEST_F(Spidev, OpenFaultRefusesTheDeviceWithTheGivenErrno) {
  vboard_fault(VBOARD_FAULT_SPI_OPEN, 1, EBUSY);
  errno = 0;
  EXPECT_EQ(open(kSpidev, O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  vboard_fault(VBOARD_FAULT_SPI_OPEN, 0, 0);
  int fd = open(kSpidev, O_RDWR);
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST_F(Spidev, IoctlFaultRefusesOnlyTheNamedRequest) {
  vboard_fault(VBOARD_FAULT_IOCTL, 1, static_cast<long>(SPI_IOC_WR_BITS_PER_WORD));
  int spi = open(kSpidev, O_RDWR);
  uint8_t mode = SPI_NO_CS, bits = 8;
  EXPECT_EQ(ioctl(spi, SPI_IOC_WR_MODE, &mode), 0);
  errno = 0;
  EXPECT_EQ(ioctl(spi, SPI_IOC_WR_BITS_PER_WORD, &bits), -1);
  EXPECT_EQ(errno, EINVAL);
  close(spi);
}

TEST_F(Spidev, EveryTransferIsTracedWithItsChipSelectLevel) {
  Bus bus;
  bus.open_all();
  vboard_trace_clear();
  bus.read_reg(0x42);
  std::vector<vboard_event> ev = events(VBOARD_EV_SPI);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].cs_low, 1);
  EXPECT_EQ(ev[0].speed_hz, 5000000u);
  EXPECT_EQ(ev[0].delay_usecs, 5);
  bus.close_all();
}

// ---- chip select by the controller ------------------------------------------
// Wired to the controller's own chip select (CE0 on spidevB.0, CE1 on
// spidevB.1), the chip is selected by spidev's framing of each message: for
// the whole message, deselected between two transfers after one with
// cs_change, and kept selected after a message whose last transfer has
// cs_change until the next message on the bus.

struct Xfer {
  std::vector<uint8_t> tx;
  bool cs_change;
};

// One message on `fd`; what each transfer received.
std::vector<std::vector<uint8_t>> message(int fd, const std::vector<Xfer> &xs) {
  std::vector<std::vector<uint8_t>> rx;
  for (const Xfer &x : xs) rx.push_back(std::vector<uint8_t>(x.tx.size(), 0xEE));
  std::vector<spi_ioc_transfer> t(xs.size());
  memset(t.data(), 0, t.size() * sizeof t[0]);
  int total = 0;
  for (size_t i = 0; i < xs.size(); i++) {
    t[i].tx_buf = reinterpret_cast<uintptr_t>(xs[i].tx.data());
    t[i].rx_buf = reinterpret_cast<uintptr_t>(rx[i].data());
    t[i].len = static_cast<uint32_t>(xs[i].tx.size());
    t[i].cs_change = xs[i].cs_change;
    total += static_cast<int>(xs[i].tx.size());
  }
  EXPECT_EQ(ioctl(fd, SPI_IOC_MESSAGE(xs.size()), t.data()), total);
  return rx;
}

class SpidevCe : public BoardTest {
 protected:
  void wire(const char *ce) {
    setenv("VOSTEL_SIM_NSS", ce, 1);
    vboard_reset();
  }
  void TearDown() override {
    unsetenv("VOSTEL_SIM_NSS");
    BoardTest::TearDown();
  }
  int open_spi(const char *path, uint8_t mode) {
    int fd = open(path, O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
    return fd;
  }
};

typedef std::vector<uint8_t> Bytes;

TEST_F(SpidevCe, EachMessageSelectsTheChipOnItsChipSelect) {
  struct Case {
    const char *wiring, *device;
    uint8_t version;  // what RegVersion reads
  };
  const Case cases[] = {
      {"ce0", "/dev/spidev0.0", 0x12},
      {"ce1", "/dev/spidev0.1", 0x12},
      {"ce0", "/dev/spidev0.1", 0x00},  // the other chip select: another device
      {"ce1", "/dev/spidev0.0", 0x00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.wiring) + " " + c.device);
    wire(c.wiring);
    int fd = open_spi(c.device, SPI_MODE_0);
    EXPECT_EQ(message(fd, {{{0x42, 0x00}, false}})[0][1], c.version);
    close(fd);
  }
}

TEST_F(SpidevCe, CsChangeDeselectsBetweenTransfersAndKeepsTheChipSelectedAfterTheLast) {
  struct Case {
    const char *what;
    std::vector<std::vector<Xfer>> messages;  // on spidev0.0, one after the other
    Bytes last;                               // what the last transfer of the last message received
  };
  const Bytes frf = {0x6C, 0x80, 0x00};  // RegFrfMsb.. at power-on
  const Case cases[] = {
      {"two transfers make one frame", {{{{0x06}, false}, {{0, 0, 0}, false}}}, frf},
      {"cs_change between them: a new frame", {{{{0x06}, true}, {{0x42, 0x00}, false}}}, {0x00, 0x12}},
      {"every message is a frame of its own", {{{{0x06}, false}}, {{{0x42, 0x00}, false}}}, {0x00, 0x12}},
      {"cs_change on the last transfer: the next message goes on with the frame",
       {{{{0x06}, true}}, {{{0, 0, 0}, false}}}, frf},
      {"and that message ends it", {{{{0x06}, true}}, {{{0, 0}, false}}, {{{0x42, 0x00}, false}}}, {0x00, 0x12}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wire("ce0");
    int fd = open_spi("/dev/spidev0.0", SPI_MODE_0);
    std::vector<std::vector<uint8_t>> rx;
    for (const std::vector<Xfer> &m : c.messages) rx = message(fd, m);
    EXPECT_EQ(rx.back(), c.last);
    EXPECT_EQ(vboard_count(VBOARD_CNT_CS_HIGH_TRANSFERS), 0u);
    close(fd);
  }
}

TEST_F(SpidevCe, AMessageToAnotherDeviceOnTheBusEndsAKeptSelection) {
  wire("ce0");
  int chip = open_spi("/dev/spidev0.0", SPI_MODE_0);
  int other = open_spi("/dev/spidev0.1", SPI_MODE_0);
  message(chip, {{{0x06}, true}});
  message(other, {{{0xAA, 0xAA}, false}});
  EXPECT_EQ(message(chip, {{{0x42, 0x00}, false}})[0], Bytes({0x00, 0x12}));
  close(chip);
  close(other);
}

TEST_F(SpidevCe, NoCsNeverSelectsAndCsHighSelectsOnlyBetweenMessages) {
  for (uint8_t mode : {static_cast<uint8_t>(SPI_NO_CS), static_cast<uint8_t>(SPI_CS_HIGH)}) {
    SCOPED_TRACE(mode == SPI_NO_CS ? "SPI_NO_CS" : "SPI_CS_HIGH");
    wire("ce0");
    int fd = open_spi("/dev/spidev0.0", mode);
    EXPECT_EQ(message(fd, {{{0x42, 0x00}, false}})[0], Bytes({0x00, 0x00}));
    EXPECT_EQ(vboard_count(VBOARD_CNT_CS_HIGH_TRANSFERS), 1u);
    close(fd);
  }
}

TEST_F(SpidevCe, ReadAndWriteAreFramedToo) {
  wire("ce0");
  int fd = open_spi("/dev/spidev0.0", SPI_MODE_0);
  const uint8_t set_lna[2] = {0x80 | 0x0C, 0x23};
  EXPECT_EQ(write(fd, set_lna, 2), 2);
  EXPECT_EQ(vboard_peek(0x0C), 0x23);
  close(fd);
}

TEST_F(SpidevCe, TheGpioLineOfTheOtherWiringIsAPlainLineThen) {
  wire("ce0");
  int nss = open_output(kNss, 0);  // would select the chip in the GPIO wiring
  int fd = open_spi("/dev/spidev0.0", SPI_NO_CS);
  EXPECT_EQ(message(fd, {{{0x42, 0x00}, false}})[0][1], 0x00);
  close(fd);
  close(nss);
}

}  // namespace
