// The board's GPIO chips: the gpiochipB entries in sysfs, a header chip at
// any base, a kernel without legacy sysfs GPIO, and the character devices
// /dev/gpiochipN with the v2 line requests, on the same lines as sysfs.
#include <dirent.h>
#include <linux/gpio.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/select.h>

#include <chrono>
#include <thread>

#include "board_util.h"

using namespace boardtest;

namespace {

const char kExport[] = "/sys/class/gpio/export";
const int kLine = 22;  // a header pin wired to nothing

// A board whose kernel is set by environment variables for one test.
class Chips : public BoardTest {
 protected:
  std::vector<std::string> set_;
  void setting(const char *name, const char *value) {
    setenv(name, value, 1);
    set_.push_back(name);
    vboard_reset();
  }
  void TearDown() override {
    for (const std::string &n : set_) unsetenv(n.c_str());
    BoardTest::TearDown();
  }
  // Entries of /sys/class/gpio, as getdents64 lists them.
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    int fd = open("/sys/class/gpio", O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    alignas(struct dirent64) char buf[256];  // small: the listing takes several calls
    ssize_t n;
    while ((n = getdents64(fd, buf, sizeof buf)) > 0)
      for (ssize_t pos = 0; pos < n;) {
        const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + pos);
        out.push_back(d->d_name);
        pos += d->d_reclen;
      }
    EXPECT_EQ(n, 0);
    close(fd);
    return out;
  }
};

int chip_open(int n = 0) { return open(("/dev/gpiochip" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC); }

// One line requested from chip 0; the request descriptor, or -errno.
int request(uint32_t offset, uint64_t flags, int initial = 0, uint32_t bufsize = 0) {
  int chip = chip_open();
  if (chip < 0) return -errno;
  struct gpio_v2_line_request req;
  memset(&req, 0, sizeof req);
  req.offsets[0] = offset;
  req.num_lines = 1;
  req.event_buffer_size = bufsize;
  strcpy(req.consumer, "test");
  req.config.flags = flags;
  if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
    req.config.num_attrs = 1;
    req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    req.config.attrs[0].attr.values = static_cast<uint64_t>(initial);
    req.config.attrs[0].mask = 1;
  }
  int r = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
  int err = errno;
  close(chip);
  return r < 0 ? -err : req.fd;
}

const uint64_t kRisingInput = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;

TEST_F(Chips, TheHeaderChipShowsItsBaseLabelAndSize) {
  struct Case {
    const char *base, *label;
    std::string dir, ngpio;
  } cases[] = {
      {"0", "pinctrl-bcm2835", "gpiochip0", "54\n"},
      {"512", "pinctrl-bcm2711", "gpiochip512", "58\n"},
      {"571", "pinctrl-rp1", "gpiochip571", "54\n"},
  };
  for (const Case &c : cases) {
    setenv("VOSTEL_SIM_GPIO_LABEL", c.label, 1);
    setting("VOSTEL_SIM_GPIO_BASE", c.base);
    std::string dir = "/sys/class/gpio/" + c.dir + "/";
    EXPECT_EQ(sysfs_read(dir + "base"), std::string(c.base) + "\n");
    EXPECT_EQ(sysfs_read(dir + "label"), std::string(c.label) + "\n");
    EXPECT_EQ(sysfs_read(dir + "ngpio"), c.ngpio);
    EXPECT_EQ(sysfs_write(dir + "base", "1"), -EACCES);
    EXPECT_EQ(vboard_gpio_base(), atoi(c.base));
  }
  unsetenv("VOSTEL_SIM_GPIO_LABEL");
}

TEST_F(Chips, ExportTakesOnlyNumbersSomeChipCovers) {
  setting("VOSTEL_SIM_GPIO_BASE", "512");
  setting("VOSTEL_SIM_GPIO_CHIPS", "raspberrypi-exp-gpio:504:8");
  EXPECT_EQ(sysfs_write(kExport, "25"), -EINVAL);      // a header pin, not a kernel number
  EXPECT_EQ(sysfs_write(kExport, "570"), -EINVAL);     // past the header chip's 58 lines
  EXPECT_EQ(sysfs_write(kExport, "537"), 3);
  EXPECT_EQ(sysfs_write(kExport, "504"), 3);           // the expander's first line
  EXPECT_EQ(vboard_line_exported(537), 1);
  EXPECT_EQ(listing(), (std::vector<std::string>{".", "..", "export", "unexport", "gpiochip512",
                                                 "gpiochip504", "gpio504", "gpio537"}));
}

// CONFIG_GPIO_SYSFS_LEGACY off: export, unexport and the gpiochipB entries
// are gone, so no base can be read; the character devices remain.
TEST_F(Chips, WithoutLegacySysfsOnlyTheDevicesRemain) {
  setting("VOSTEL_SIM_GPIO_BASE", "512");
  setting("VOSTEL_SIM_GPIO_SYSFS", "0");
  EXPECT_EQ(access(kExport, F_OK), -1);
  EXPECT_EQ(sysfs_write(kExport, "22"), -ENOENT);
  EXPECT_EQ(access("/sys/class/gpio/unexport", F_OK), -1);
  EXPECT_EQ(listing(), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(access("/sys/class/gpio/gpiochip512/base", F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  int fd = request(kLine, GPIO_V2_LINE_FLAG_OUTPUT, 1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vboard_line_level(512 + kLine), 1);
  close(fd);
}

TEST_F(Chips, ChipInfoAndLineInfo) {
  setting("VOSTEL_SIM_GPIO_CHIPS", "raspberrypi-exp-gpio:504:8");
  int chip = chip_open();
  ASSERT_GE(chip, 0);
  struct gpiochip_info info;
  ASSERT_EQ(ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
  EXPECT_STREQ(info.name, "gpiochip0");
  EXPECT_STREQ(info.label, "pinctrl-bcm2835");
  EXPECT_EQ(info.lines, 54u);
  int out = request(kNss, GPIO_V2_LINE_FLAG_OUTPUT, 1);
  ASSERT_GE(out, 0);
  ASSERT_GT(sysfs_write(kExport, "5"), 0);
  struct Case {
    uint32_t offset;
    uint64_t flags;
    const char *consumer;
  } cases[] = {
      {static_cast<uint32_t>(kNss), GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_OUTPUT, "test"},
      {5, GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_INPUT, "sysfs"},
      {6, GPIO_V2_LINE_FLAG_INPUT, ""},
  };
  for (const Case &c : cases) {
    struct gpio_v2_line_info li;
    memset(&li, 0, sizeof li);
    li.offset = c.offset;
    ASSERT_EQ(ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
    EXPECT_EQ(li.flags, c.flags) << c.offset;
    EXPECT_STREQ(li.consumer, c.consumer);
    EXPECT_EQ(li.name, "GPIO" + std::to_string(c.offset));
  }
  struct gpio_v2_line_info li;
  memset(&li, 0, sizeof li);
  li.offset = 54;
  EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), -1);
  EXPECT_EQ(errno, EINVAL);
  int expander = chip_open(1);
  ASSERT_GE(expander, 0);
  ASSERT_EQ(ioctl(expander, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
  EXPECT_STREQ(info.label, "raspberrypi-exp-gpio");
  EXPECT_EQ(chip_open(2), -1);
  EXPECT_EQ(errno, ENOENT);
  close(expander);
  close(out);
  close(chip);
}

TEST_F(Chips, RequestsAreValidatedAsTheKernelDoes) {
  int chip = chip_open();
  ASSERT_GE(chip, 0);
  struct Case {
    const char *what;
    uint32_t num_lines;
    uint32_t offset1;
    uint64_t flags;
    int err;
  } cases[] = {
      {"no line", 0, 0, GPIO_V2_LINE_FLAG_INPUT, EINVAL},
      {"offset past the chip", 1, 54, GPIO_V2_LINE_FLAG_INPUT, EINVAL},
      {"input and output", 1, 0, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT, EINVAL},
      {"edge on an output", 1, 0, GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING, EINVAL},
      {"unknown flag", 1, 0, GPIO_V2_LINE_FLAG_INPUT | (1ull << 40), EINVAL},
      {"open drain on an input", 1, 0, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN, EINVAL},
      {"a pull-up without a direction", 1, 0, GPIO_V2_LINE_FLAG_BIAS_PULL_UP, EINVAL},
      {"pulled up and down", 1, 0,
       GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, EINVAL},
      {"hardware timestamps", 1, 0, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE, EOPNOTSUPP},
      {"the same line twice", 2, 22, GPIO_V2_LINE_FLAG_INPUT, EBUSY},
  };
  for (const Case &c : cases) {
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = 22;
    req.offsets[1] = c.offset1;
    if (c.num_lines == 1) req.offsets[0] = c.offset1;
    req.num_lines = c.num_lines;
    req.config.flags = c.flags;
    EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    EXPECT_EQ(vboard_line_exported(22), 0) << c.what;
  }
  close(chip);
}

TEST_F(Chips, ALineInUseOneWayIsBusyTheOther) {
  ASSERT_GT(sysfs_write(kExport, "22"), 0);
  EXPECT_EQ(request(kLine, kRisingInput), -EBUSY);
  ASSERT_GT(sysfs_write("/sys/class/gpio/unexport", "22"), 0);
  int fd = request(kLine, kRisingInput);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sysfs_write(kExport, "22"), -EBUSY);
  EXPECT_EQ(request(kLine, kRisingInput), -EBUSY);
  EXPECT_EQ(sysfs_write("/sys/class/gpio/unexport", "22"), -EINVAL);  // not exported
  close(fd);                                                            // releases it
  EXPECT_EQ(vboard_line_exported(kLine), 0);
  EXPECT_EQ(sysfs_write(kExport, "22"), 2);
}

TEST_F(Chips, RequestDescriptorsAreCloseOnExec) {
  int fd = request(kLine, kRisingInput);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
}

TEST_F(Chips, OutputsTakeTheirInitialValueAndSetValues) {
  vboard_trace_clear();
  int fd = request(kNss, GPIO_V2_LINE_FLAG_OUTPUT, 1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vboard_line_level(kNss), 1);
  struct gpio_v2_line_values v = {0, 1};
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), 0);
  EXPECT_EQ(vboard_line_level(kNss), 0);
  v = {1, 1};
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), 0);
  v = {0, 1};
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
  EXPECT_EQ(v.bits, 1u);
  v = {0, 0};
  EXPECT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), -1);  // an empty mask
  EXPECT_EQ(errno, EINVAL);
  std::vector<vboard_event> sets = events(VBOARD_EV_LINE_SET);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].line, kNss);
  EXPECT_EQ(sets[0].value, 0);
  EXPECT_EQ(sets[1].value, 1);
  close(fd);
  EXPECT_EQ(vboard_line_level(kNss), -1);  // released: not in use
  int in = request(kLine, kRisingInput);
  v = {1, 1};
  EXPECT_EQ(ioctl(in, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), -1);
  EXPECT_EQ(errno, EPERM);
  close(in);
}

TEST_F(Chips, EdgesAreQueuedWithSequenceNumbersAndPolledWithPollin) {
  int fd = request(kLine, kRisingInput, 0, 2);  // room for two events
  ASSERT_GE(fd, 0);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  for (int i = 0; i < 3; i++) {  // three rising edges; the falling ones are not asked for
    vboard_line_drive(kLine, 1);
    vboard_line_drive(kLine, 0);
  }
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(p.revents, POLLIN);
  struct gpio_v2_line_event ev[4];
  EXPECT_EQ(read(fd, ev, sizeof ev[0] - 1), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(2 * sizeof ev[0]));  // the oldest was dropped
  EXPECT_EQ(ev[0].id, static_cast<uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
  EXPECT_EQ(ev[0].offset, static_cast<uint32_t>(kLine));
  EXPECT_EQ(ev[0].seqno, 2u);
  EXPECT_EQ(ev[1].seqno, 3u);
  EXPECT_EQ(ev[1].line_seqno, 3u);
  EXPECT_LE(ev[0].timestamp_ns, ev[1].timestamp_ns);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  EXPECT_LE(ev[1].timestamp_ns, static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec));
  EXPECT_EQ(poll(&p, 1, 0), 0) << "drained by the read";
  // A poller sleeps until the next edge.
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    vboard_line_drive(kLine, 1);
  });
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  later.join();
  close(fd);
  // The kernel rounds the buffer up to a power of two (3 holds 4) and cuts
  // a larger one to 1024 events rather than refusing it.
  vboard_line_drive(kLine, 0);
  fd = request(kLine, kRisingInput, 0, 3);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5; i++) {
    vboard_line_drive(kLine, 1);
    vboard_line_drive(kLine, 0);
  }
  EXPECT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(4 * sizeof ev[0]));
  EXPECT_EQ(ev[0].seqno, 2u);
  close(fd);
  fd = request(kLine, kRisingInput, 0, 5000);
  EXPECT_GE(fd, 0);
  close(fd);
}

// Programs wait on a request with epoll and select too: ready while an
// event is queued, and only then.
TEST_F(Chips, ARequestWaitsInEpollAndSelect) {
  vboard_line_drive(kLine, 0);
  int fd = request(kLine, kRisingInput);
  ASSERT_GE(fd, 0);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.u64 = 77;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
  struct epoll_event got[2];
  EXPECT_EQ(epoll_wait(ep, got, 2, 0), 0);
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  struct timeval none = {0, 0};
  EXPECT_EQ(select(fd + 1, &rd, nullptr, nullptr, &none), 0);
  vboard_line_drive(kLine, 1);
  ASSERT_EQ(epoll_wait(ep, got, 2, 1000), 1);
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(got[0].data.u64, 77u);
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  none = {0, 0};
  EXPECT_EQ(select(fd + 1, &rd, nullptr, nullptr, &none), 1);
  struct gpio_v2_line_event e;
  ASSERT_EQ(read(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
  EXPECT_EQ(epoll_wait(ep, got, 2, 0), 0) << "ready after the last event was read";
  close(ep);
  close(fd);
}

TEST_F(Chips, TheChipsDIO0ReachesARequest) {
  vboard_poke(0x01, 0x80);
  vboard_poke(0x40, 0x00);  // DIO0: RxDone
  vboard_poke(0x01, 0x85);
  int fd = request(kDio0, kRisingInput);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(vboard_inject_packet(reinterpret_cast<const uint8_t *>("abc"), 3, 1, -60, 9), 1);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  close(fd);
}

TEST_F(Chips, Faults) {
  vboard_fault(VBOARD_FAULT_CDEV_OPEN, 1, 0);
  EXPECT_EQ(chip_open(), -1);
  EXPECT_EQ(errno, EACCES);
  vboard_fault(VBOARD_FAULT_CDEV_OPEN, 0, 0);
  vboard_fault(VBOARD_FAULT_LINE_BUSY, 1, kLine);
  EXPECT_EQ(request(kLine, kRisingInput), -EBUSY);
  EXPECT_GE(request(kNss, kRisingInput), 0);  // another line is free
  vboard_fault(VBOARD_FAULT_LINE_BUSY, 0, 0);
  vboard_fault(VBOARD_FAULT_LINE_REQUEST, 1, EIO);
  EXPECT_EQ(request(kLine, kRisingInput), -EIO);
}

TEST_F(Chips, AResetDropsRequestsAndWakesTheirPollers) {
  int fd = request(kLine, kRisingInput);
  ASSERT_GE(fd, 0);
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    vboard_reset();
  });
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  later.join();
  EXPECT_TRUE(p.revents & (POLLERR | POLLHUP));
  EXPECT_EQ(vboard_line_exported(kLine), 0);
  EXPECT_EQ(close(fd), 0);
}

}  // namespace
