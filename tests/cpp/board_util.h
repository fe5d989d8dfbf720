// Helpers for the tests of the virtual board: the program side of the board's
// files, as a driver would use them, through the ordinary libc calls.
#ifndef VOSTEL_TESTS_BOARD_UTIL_H
#define VOSTEL_TESTS_BOARD_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vostel_board.h"

namespace boardtest {

const char kSpidev[] = "/dev/spidev0.0";
const int kNss = 25;
const int kReset = 17;
const int kDio0 = 4;

inline std::string line_path(int pin, const char *file) {
  return "/sys/class/gpio/gpio" + std::to_string(pin) + "/" + file;
}

// Writes `text` to a sysfs file; the write's result, or -errno when the open
// or the write fails.
inline int sysfs_write(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return -errno;
  ssize_t n = write(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  return n < 0 ? -err : static_cast<int>(n);
}

// What a sysfs file reads from offset 0, or "error N".
inline std::string sysfs_read(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "error " + std::to_string(errno);
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  int err = errno;
  close(fd);
  return n < 0 ? "error " + std::to_string(err) : std::string(buf, static_cast<size_t>(n));
}

// Exports a line and makes it an output; returns its value descriptor.
inline int open_output(int pin, int level) {
  EXPECT_EQ(sysfs_write("/sys/class/gpio/export", std::to_string(pin)), static_cast<int>(std::to_string(pin).size()));
  EXPECT_GT(sysfs_write(line_path(pin, "direction"), level ? "high" : "out"), 0);
  int fd = open(line_path(pin, "value").c_str(), O_WRONLY);
  EXPECT_GE(fd, 0);
  return fd;
}

inline void drive(int fd, int level) {
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(write(fd, level ? "1" : "0", 1), 1);
}

inline int spi_open_configured(uint32_t speed = 5000000) {
  int fd = open(kSpidev, O_RDWR);
  EXPECT_GE(fd, 0) << strerror(errno);
  uint8_t mode = SPI_NO_CS, bits = 8;
  EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
  EXPECT_EQ(ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
  EXPECT_EQ(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
  return fd;
}

inline int spi_message(int fd, const uint8_t *tx, uint8_t *rx, uint32_t len, uint32_t speed = 5000000) {
  struct spi_ioc_transfer x;
  memset(&x, 0, sizeof x);
  x.tx_buf = reinterpret_cast<uintptr_t>(tx);
  x.rx_buf = reinterpret_cast<uintptr_t>(rx);
  x.len = len;
  x.speed_hz = speed;
  x.delay_usecs = 5;
  x.bits_per_word = 8;
  return ioctl(fd, SPI_IOC_MESSAGE(1), &x);
}

// The chip on its bus, as the driver reaches it: spidev plus the NSS and
// RESET lines as outputs (both high).
struct Bus {
  int spi = -1, nss = -1, reset = -1;
  void open_all() {
    spi = spi_open_configured();
    nss = open_output(kNss, 1);
    reset = open_output(kReset, 1);
  }
  void close_all() {
    if (spi >= 0) close(spi);
    if (nss >= 0) close(nss);
    if (reset >= 0) close(reset);
    spi = nss = reset = -1;
  }
  // One framed access of `n` bytes: NSS low, one transfer, NSS high.
  std::vector<uint8_t> frame(const std::vector<uint8_t> &tx) {
    std::vector<uint8_t> rx(tx.size(), 0xEE);
    drive(nss, 0);
    EXPECT_EQ(spi_message(spi, tx.data(), rx.data(), static_cast<uint32_t>(tx.size())), static_cast<int>(tx.size()));
    drive(nss, 1);
    return rx;
  }
  int read_reg(int reg) { return frame({static_cast<uint8_t>(reg & 0x7F), 0})[1]; }
  void write_reg(int reg, int value) { frame({static_cast<uint8_t>(0x80 | reg), static_cast<uint8_t>(value)}); }
};

// Every test starts from a fresh board.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { vboard_reset(); }
  void TearDown() override { vboard_reset(); }
};

class ChipTest : public BoardTest {
 protected:
  Bus bus;
  void SetUp() override {
    BoardTest::SetUp();
    bus.open_all();
  }
  void TearDown() override {
    bus.close_all();
    BoardTest::TearDown();
  }
  // LoRa sleep, then standby, as a driver's bring-up does.
  void lora_standby() {
    bus.write_reg(0x01, 0x80);
    bus.write_reg(0x01, 0x81);
  }
};

inline std::vector<vboard_event> events(int kind) {
  std::vector<vboard_event> out;
  for (size_t i = 0; i < vboard_trace_size(); i++) {
    vboard_event ev;
    if (vboard_trace_get(i, &ev) == 0 && ev.kind == kind) out.push_back(ev);
  }
  return out;
}

}  // namespace boardtest

#endif
