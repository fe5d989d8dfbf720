// The driver's GPIO lines on the kernels people run: header numbers on a
// chip whose base is not 0, and the character device where legacy sysfs
// GPIO is gone. One table of setups; every behaviour runs on each.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpio.h"
#include "lora.h"
#include "sx127x.h"
#include "vostel_board.h"

namespace {

struct Kernel {
  const char *name;
  const char *base;
  const char *label;
  bool sysfs;
};

// Test names and failure messages show the setup by its name.
void PrintTo(const Kernel &k, std::ostream *os) { *os << k.name; }

const Kernel kKernels[] = {
    {"sysfs at base 0", "0", "pinctrl-bcm2835", true},
    {"sysfs at base 512 (Pi 4, 6.6)", "512", "pinctrl-bcm2711", true},
    {"sysfs at base 571 (Pi 5)", "571", "pinctrl-rp1", true},
    {"character device at base 0", "0", "pinctrl-bcm2835", false},
    {"character device at base 512", "512", "pinctrl-bcm2711", false},
    {"character device at base 571", "571", "pinctrl-rp1", false},
};

const char *const kKeys[] = {"VOSTEL_SIM_GPIO_BASE", "VOSTEL_SIM_GPIO_LABEL", "VOSTEL_SIM_GPIO_SYSFS",
                             "VOSTEL_SIM_GPIO_CHIPS"};

class Lines : public ::testing::TestWithParam<Kernel> {
 protected:
  int base = 0;
  void SetUp() override {
    lora_close();
    const Kernel &s = GetParam();
    setenv("VOSTEL_SIM_GPIO_BASE", s.base, 1);
    setenv("VOSTEL_SIM_GPIO_LABEL", s.label, 1);
    setenv("VOSTEL_SIM_GPIO_SYSFS", s.sysfs ? "1" : "0", 1);
    vboard_reset();
    base = atoi(s.base);
    lora_set_pins("/dev/spidev0.0", 25, 17, 4);
  }
  void TearDown() override {
    lora_close();
    for (const char *k : kKeys) unsetenv(k);
    vboard_reset();
  }
  // Kernel numbers of the lines driven since the trace was cleared.
  std::set<int> lines_driven() {
    std::set<int> out;
    for (size_t i = 0; i < vboard_trace_size(); i++) {
      vboard_event ev;
      if (vboard_trace_get(i, &ev) != 0) continue;
      if (ev.kind == VBOARD_EV_LINE_SET) out.insert(ev.line);
      std::string p = ev.path;
      if (ev.kind == VBOARD_EV_GPIO_WRITE && p.size() > 6 && p.compare(p.size() - 6, 6, "/value") == 0)
        out.insert(atoi(p.c_str() + strlen("/sys/class/gpio/gpio")));
    }
    return out;
  }
};

TEST_P(Lines, HeaderNumbersComeUpOnAnyBase) {
  vboard_trace_clear();
  ASSERT_EQ(lora_init(), LORA_OK);
  EXPECT_EQ(lines_driven(), (std::set<int>{base + 25, base + 17}));
  for (int pin : {25, 17, 4}) {
    EXPECT_EQ(vboard_line_exported(base + pin), 1) << pin;
    // The character device names lines by chip and offset: no number there.
    EXPECT_EQ(gpio_line_number(pin), GetParam().sysfs ? base + pin : -1);
  }
  EXPECT_EQ(lora_read_reg(REG_VERSION), VERSION_SX1276);
  lora_close();
  for (int pin : {25, 17, 4}) EXPECT_EQ(vboard_line_exported(base + pin), 0) << pin;
}

// A program that adds the base itself keeps working where sysfs shows the
// bases. Without legacy sysfs no base can be known: such a number (past the
// header chip's lines) names no line, and bring-up fails rather than guess.
TEST_P(Lines, AKernelNumberIsUsedAsItIsWhereSysfsShowsTheBases) {
  lora_set_pins(nullptr, base + 25, base + 17, base + 4);
  bool placed = GetParam().sysfs || base == 0;
  ASSERT_EQ(lora_init(), placed ? LORA_OK : -1);
  for (int pin : {25, 17, 4}) EXPECT_EQ(vboard_line_exported(base + pin), placed ? 1 : 0) << pin;
}

// Device calls per register access: two chip-select writes and the
// transfer. Through sysfs a write is a seek and a one-byte write; a line
// request sets its value in one ioctl.
TEST_P(Lines, ARegisterAccessCostsItsInterfacesCalls) {
  ASSERT_EQ(lora_init(), LORA_OK);
  const int kCounters[] = {VBOARD_CNT_DEVICE_CALLS, VBOARD_CNT_LSEEK, VBOARD_CNT_WRITE, VBOARD_CNT_IOCTL};
  uint64_t before[4];
  for (int i = 0; i < 4; i++) before[i] = vboard_count(kCounters[i]);
  const int kAccesses = 10;
  for (int i = 0; i < kAccesses; i++) lora_read_reg(REG_VERSION);
  uint64_t per[4];
  for (int i = 0; i < 4; i++) per[i] = (vboard_count(kCounters[i]) - before[i]) / kAccesses;
  if (GetParam().sysfs) {
    EXPECT_EQ(std::vector<uint64_t>(per, per + 4), (std::vector<uint64_t>{5, 2, 2, 1}));
  } else {
    EXPECT_EQ(std::vector<uint64_t>(per, per + 4), (std::vector<uint64_t>{3, 0, 0, 3}));
  }
}

// An input line's rising edges: one seen after arming wakes the wait once;
// edges that came together are one wake, never a second one later.
TEST_P(Lines, EdgesAreSeenOnceAndNeverTwice) {
  ASSERT_EQ(gpio_lines_setup(), GetParam().sysfs ? GPIO_FACE_SYSFS : GPIO_FACE_CDEV);
  const int kPin = 22;
  int fd = gpio_line_open(kPin, 0);
  ASSERT_GE(fd, 0);
  vboard_line_drive(base + kPin, 1);  // before arming: acknowledged by it
  vboard_line_drive(base + kPin, 0);
  ASSERT_EQ(gpio_line_arm(fd), 0);
  EXPECT_EQ(gpio_line_wait(fd, 0, -1), 0);
  for (int i = 0; i < 2; i++) {
    vboard_line_drive(base + kPin, 1);
    vboard_line_drive(base + kPin, 0);
  }
  EXPECT_EQ(gpio_line_wait(fd, 1000, -1), 1);
  EXPECT_EQ(gpio_line_wait(fd, 0, -1), 0) << "the second edge was counted again";
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    vboard_line_drive(base + kPin, 1);
  });
  EXPECT_EQ(gpio_line_wait(fd, 5000, -1), 1);
  later.join();
  EXPECT_EQ(gpio_line_close(kPin, fd), 1);
  EXPECT_EQ(vboard_line_exported(base + kPin), 0);
}

// An edge that comes together with a wake-up is reported first and the
// wake-up is left for the next wait: DIO0 stays high until the packet is
// read, so an edge dropped here (and drained by the next arming) never comes
// again and the listener would wait for ever.
TEST_P(Lines, AnEdgeThatComesWithAWakeUpIsReported) {
  ASSERT_EQ(gpio_lines_setup(), GetParam().sysfs ? GPIO_FACE_SYSFS : GPIO_FACE_CDEV);
  const int kPin = 22;
  int fd = gpio_line_open(kPin, 0);
  ASSERT_GE(fd, 0);
  int wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wakefd, 0);
  ASSERT_EQ(gpio_line_arm(fd), 0);
  vboard_line_drive(base + kPin, 1);
  uint64_t one = 1;
  ASSERT_EQ(write(wakefd, &one, sizeof one), (ssize_t)sizeof one);
  EXPECT_EQ(gpio_line_wait(fd, 1000, wakefd), 1);
  EXPECT_EQ(gpio_line_wait(fd, 1000, wakefd), GPIO_WOKEN);  // still there for the caller
  vboard_line_drive(base + kPin, -1);
  close(wakefd);
  gpio_line_close(kPin, fd);
}

// Several threads wait on DIO0 at once while packets arrive: each arming
// and each woken wait reads the line's events, and one may find them taken
// by another since its poll. No read may block then (for the next edge; in
// the arming, with the driver lock held and the chip in standby, for ever):
// every wait ends by its time-out or its packet, also once the packets stop.
TEST_P(Lines, SeveralWaitersEndOnTimeAndNoReadBlocks) {
  ASSERT_EQ(lora_init(), LORA_OK);
  vboard_set_time_scale(0.05);
  std::atomic<bool> stop{false};
  std::thread injector([&] {
    while (!stop) {
      vboard_inject_packet((const uint8_t *)"p", 1, 1, -60, 7);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> overran{0}, quiet{0}, finished{0};
  std::vector<std::thread> waiters;
  const int kWaiters = 12, kRounds = 60;
  for (int k = 0; k < kWaiters; k++) {
    waiters.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        if (i == kRounds - 10 && ++quiet == kWaiters) stop = true;  // the last ten without packets
        auto t0 = std::chrono::steady_clock::now();
        lora_wait_for_packet(100);
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(2)) overran++;
        uint8_t buf[255];
        lora_receive_packet(buf, sizeof buf);
      }
      finished++;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (finished < kWaiters && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  injector.join();
  if (finished < kWaiters) {
    fprintf(stderr, "waiters hung in a read of the line\n");
    fflush(stderr);
    _exit(3);  // they cannot be joined
  }
  for (auto &t : waiters) t.join();
  EXPECT_EQ(overran.load(), 0) << "waits of 100 ms that took more than 2 s";
  vboard_set_time_scale(1.0);
}

// A line the kernel took back (here: the board reset under it) ends a wait
// at once. sysfs reports it as POLLERR, which counts as the edge; a line
// request reports POLLERR|POLLHUP with no event to read, a failed wait, so
// the listener pauses rather than spins.
TEST_P(Lines, AWaitOnALineTakenBackEndsAtOnce) {
  ASSERT_EQ(gpio_lines_setup(), GetParam().sysfs ? GPIO_FACE_SYSFS : GPIO_FACE_CDEV);
  int fd = gpio_line_open(4, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(gpio_line_arm(fd), 0);
  vboard_reset();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(gpio_line_wait(fd, 5000, -1), GetParam().sysfs ? 1 : -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  gpio_line_close(4, fd);
}

// A program the process starts must not inherit a line: a value file or a
// line request.
TEST_P(Lines, TheLineDescriptorsAreCloseOnExec) {
  ASSERT_EQ(gpio_lines_setup(), GetParam().sysfs ? GPIO_FACE_SYSFS : GPIO_FACE_CDEV);
  for (int output : {1, 0}) {
    int fd = gpio_line_open(25, output);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << output;
    gpio_line_close(25, fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, Lines, ::testing::ValuesIn(kKernels),
                         [](const ::testing::TestParamInfo<Kernel> &info) {
                           std::string n;
                           for (const char *c = info.param.name; *c; c++)
                             if (isalnum(static_cast<unsigned char>(*c))) n += *c;
                           return n;
                         });

// Which chip is the header's, and when nothing is translated.
class HeaderChip : public ::testing::Test {
 protected:
  void TearDown() override {
    lora_close();
    for (const char *k : kKeys) unsetenv(k);
    vboard_reset();
  }
  void board(const char *base, const char *label, const char *more, bool sysfs) {
    setenv("VOSTEL_SIM_GPIO_BASE", base, 1);
    setenv("VOSTEL_SIM_GPIO_LABEL", label, 1);
    setenv("VOSTEL_SIM_GPIO_CHIPS", more, 1);
    setenv("VOSTEL_SIM_GPIO_SYSFS", sysfs ? "1" : "0", 1);
    vboard_reset();
    ASSERT_EQ(gpio_lines_setup(), sysfs ? GPIO_FACE_SYSFS : GPIO_FACE_CDEV);
  }
};

// number: the kernel number sysfs is given; line: the line the board then
// shows in use on the character device, -1 when none can be requested.
TEST_F(HeaderChip, OnlyOneKnownPinControllerIsTheHeader) {
  struct Case {
    const char *what, *base, *label, *more;
    int pin, number, line;
  } cases[] = {
      {"Pi 4 with its expander", "512", "pinctrl-bcm2711", "raspberrypi-exp-gpio:570:8", 25, 537, 537},
      {"a number the expander covers", "512", "pinctrl-bcm2711", "raspberrypi-exp-gpio:570:8", 571, 571, -1},
      {"Pi 5", "571", "pinctrl-rp1", "pinctrl-bcm2712:512:32", 4, 575, 575},
      {"past the header chip's lines", "512", "pinctrl-bcm2711", "", 58, 58, -1},
      {"Allwinner H616", "0", "300b000.pinctrl", "", 25, 25, 25},
      {"an unknown chip", "512", "gpio-mockup-A", "", 25, 25, -1},
      {"two header chips", "512", "pinctrl-bcm2711", "pinctrl-bcm2835:600:54", 25, 25, -1},
  };
  for (const Case &c : cases) {
    board(c.base, c.label, c.more, true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(gpio_line_number(c.pin), c.number) << c.what << ", sysfs";
    board(c.base, c.label, c.more, false);
    if (HasFatalFailure()) return;
    int fd = gpio_line_open(c.pin, 1);
    EXPECT_EQ(fd >= 0, c.line >= 0) << c.what << ", character device";
    if (c.line >= 0) {
      EXPECT_EQ(vboard_line_exported(c.line), 1) << c.what << ", character device";
    }
    if (fd >= 0) gpio_line_close(c.pin, fd);
  }
}

TEST_F(HeaderChip, ALineOnNoChipCannotBeOpened) {
  for (bool sysfs : {true, false}) {
    board("512", "gpio-mockup-A", "", sysfs);  // nothing is the header: 25 stays 25
    if (HasFatalFailure()) return;
    EXPECT_LT(gpio_line_open(25, 1), 0) << sysfs;
    EXPECT_EQ(vboard_line_exported(25), 0);
    lora_set_pins(nullptr, 25, 17, 4);
    EXPECT_EQ(lora_init(), -1) << sysfs;
  }
}

TEST_F(HeaderChip, NeitherInterfaceGivesMinusOne) {
  board("0", "pinctrl-bcm2835", "", false);
  if (HasFatalFailure()) return;
  vboard_fault(VBOARD_FAULT_CDEV_OPEN, 1, ENOENT);  // no /dev/gpiochipN either
  EXPECT_EQ(gpio_lines_setup(), -1);
  lora_set_pins("/dev/spidev0.0", 25, 17, 4);
  EXPECT_EQ(lora_init(), -1);
  EXPECT_EQ(lora_initialized(), 0);
}

}  // namespace
