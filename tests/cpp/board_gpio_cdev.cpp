// The board's GPIO chips: the gpiochipB entries in sysfs, a header chip at
// any base, a kernel without legacy sysfs GPIO, and the character devices
// /dev/gpiochipN with the v2 line requests, on the same lines as sysfs.
#include <dirent.h>
#include <linux/gpio.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <thread>

#include "board_util.h"

using namespace boardtest;

namespace {

// Tests drive a simulated board's GPIO through ordinary system calls: they open a chip device or a
// sysfs file, request lines by ioctl, and read values, edge events or line-info changes from the
// descriptors they get back. The vboard_ calls work from the board's side, driving levels, arming
// faults and reporting what a line carries, so each face is checked against the board's own state.
// The request helpers close the chip once they hold a line's own descriptor, and hand back that
// descriptor or a negative errno. Settings of the kernel go through the environment and a board
// reset, so they come before lines are taken. A line has one holder at a time, which is why tests
// release it before asking again.
const char kExport[] = "/sys/class/gpio/export";
const int kLine = 22;  // a header pin wired to nothing

// A board whose kernel is set by environment variables for one test.
class Chips : public BoardTest {
 protected:
  // Names of the variables set by setting(), kept so that TearDown can remove them; one left
  // behind would shape the board of later tests in the same process.
  std::vector<std::string> set_;
  // The variable is in the environment before the reset, so the board comes up with it. A reset
  // also drops open line requests, so call this before taking lines.
  void setting(const char *name, const char *value) {
    setenv(name, value, 1);
    set_.push_back(name);
    vboard_reset();
  }
  // The variables are unset before the base class tears down, so its own cleanup runs without
  // them. A name recorded twice does no harm, as unsetting an absent variable succeeds.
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
    // Each call refills buf from its start and returns the bytes written, 0 at the end of the
    // directory or -1 on error. The entries stay in the order given, and the tests compare that
    // order too.
    while ((n = getdents64(fd, buf, sizeof buf)) > 0)
      for (ssize_t pos = 0; pos < n;) {
        const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + pos);
        out.push_back(d->d_name);
        // Records vary in length with the name, so the step is the record's own length and not the
        // size of the struct.
        pos += d->d_reclen;
      }
    // The loop stops on an error as well as at the end; only 0 means the whole listing was read.
    EXPECT_EQ(n, 0);
    close(fd);
    return out;
  }
};

// Returns what open() does, -1 with the reason in errno, unlike the request helpers below, which
// return -errno.
int chip_open(int n = 0) { return open(("/dev/gpiochip" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC); }

// One line requested from chip 0; the request descriptor, or -errno.
int request(uint32_t offset, uint64_t flags, int initial = 0, uint32_t bufsize = 0) {
  // The chip is needed just to make the request. The line is then held by the separate descriptor
  // in req.fd, which stays valid after the chip is closed.
  int chip = chip_open();
  if (chip < 0) return -errno;
  struct gpio_v2_line_request req;
  // The v2 structures carry padding that the kernel wants zero, and zeroed attributes mean none
  // are given.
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
  // Saved before close(), which may overwrite errno.
  int err = errno;
  close(chip);
  return r < 0 ? -err : req.fd;
}

// The direction has to be named beside the edge: edge detection belongs to inputs, and asking for
// it on an output is refused.
const uint64_t kRisingInput = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;

TEST_F(Chips, TheHeaderChipShowsItsBaseLabelAndSize) {
  // The label decides the number of lines expected, 58 for pinctrl-bcm2711 and 54 for the other
  // two, while the base decides the directory's name.
  struct Case {
    const char *base, *label;
    std::string dir, ngpio;
  } cases[] = {
      {"0", "pinctrl-bcm2835", "gpiochip0", "54\n"},
      {"512", "pinctrl-bcm2711", "gpiochip512", "58\n"},
      {"571", "pinctrl-rp1", "gpiochip571", "54\n"},
  };
  for (const Case &c : cases) {
    // Set directly so that the single reset inside setting() picks up label and base together. It
    // is not recorded in set_, which is why the test unsets it at its end.
    setenv("VOSTEL_SIM_GPIO_LABEL", c.label, 1);
    setting("VOSTEL_SIM_GPIO_BASE", c.base);
    std::string dir = "/sys/class/gpio/" + c.dir + "/";
    EXPECT_EQ(sysfs_read(dir + "base"), std::string(c.base) + "\n");
    EXPECT_EQ(sysfs_read(dir + "label"), std::string(c.label) + "\n");
    EXPECT_EQ(sysfs_read(dir + "ngpio"), c.ngpio);
    // The attribute is read-only: a write must fail and not move the chip.
    EXPECT_EQ(sysfs_write(dir + "base", "1"), -EACCES);
    EXPECT_EQ(vboard_gpio_base(), atoi(c.base));
  }
  unsetenv("VOSTEL_SIM_GPIO_LABEL");
}

TEST_F(Chips, ExportTakesOnlyNumbersSomeChipCovers) {
  setting("VOSTEL_SIM_GPIO_BASE", "512");
  // The extra chip's label comes first, then its first kernel number, the 504 exported below.
  setting("VOSTEL_SIM_GPIO_CHIPS", "raspberrypi-exp-gpio:504:8");
  EXPECT_EQ(sysfs_write(kExport, "25"), -EINVAL);      // a header pin, not a kernel number
  // The header chip covers 512 to 512 + 58 - 1 = 569, so 570 is the first number outside it.
  EXPECT_EQ(sysfs_write(kExport, "570"), -EINVAL);     // past the header chip's 58 lines
  // Header pin 25 is kernel number 512 + 25 = 537. The result is the count of bytes written, three
  // digits.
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
  // The character device takes the offset within the chip, so 22 is right whatever the base is.
  int fd = request(kLine, GPIO_V2_LINE_FLAG_OUTPUT, 1);
  ASSERT_GE(fd, 0);
  // The board's own calls take kernel numbers, so the same line is 512 + 22 = 534 here. In tests
  // that leave the base alone, number and offset are the same.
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
  // Three states are set up for the table: a line held by a request, one exported through sysfs
  // and one left free.
  int out = request(kNss, GPIO_V2_LINE_FLAG_OUTPUT, 1);
  ASSERT_GE(out, 0);
  ASSERT_GT(sysfs_write(kExport, "5"), 0);
  // A free line has no USED flag and an empty consumer but still reports a direction, here input.
  // An exported line counts as used, with "sysfs" as its consumer.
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
  // The chip's 54 lines have offsets 0 to 53, so 54 is the first invalid one.
  li.offset = 54;
  EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), -1);
  EXPECT_EQ(errno, EINVAL);
  // The expander added by the setting is the second device, number 1. With two chips on the board,
  // number 2 has no device file.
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
  // Every row breaks one rule of a line request. Hardware timestamps give EOPNOTSUPP because the
  // flag itself is known but cannot be served, while malformed requests give EINVAL.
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
    // In a one-line row offset1 is the line asked for, so "offset past the chip" requests 54
    // alone. The two-line row keeps both entries and so names 22 twice.
    if (c.num_lines == 1) req.offsets[0] = c.offset1;
    req.num_lines = c.num_lines;
    req.config.flags = c.flags;
    EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
    // A refused request must leave nothing held. For the row that names 22 twice this covers the
    // first of the two entries as well.
    EXPECT_EQ(vboard_line_exported(22), 0) << c.what;
  }
  close(chip);
}

TEST_F(Chips, ALineInUseOneWayIsBusyTheOther) {
  // An export holds the line just as a request does, so the same line has to be unexported before
  // the device can hand it out.
  ASSERT_GT(sysfs_write(kExport, "22"), 0);
  EXPECT_EQ(request(kLine, kRisingInput), -EBUSY);
  ASSERT_GT(sysfs_write("/sys/class/gpio/unexport", "22"), 0);
  int fd = request(kLine, kRisingInput);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sysfs_write(kExport, "22"), -EBUSY);
  // A second request is refused even though it asks for exactly the same settings: lines are not
  // shared between requests.
  EXPECT_EQ(request(kLine, kRisingInput), -EBUSY);
  EXPECT_EQ(sysfs_write("/sys/class/gpio/unexport", "22"), -EINVAL);  // not exported
  close(fd);                                                            // releases it
  EXPECT_EQ(vboard_line_exported(kLine), 0);
  // The export works again once the request is closed; 2 is the length of "22".
  EXPECT_EQ(sysfs_write(kExport, "22"), 2);
}

TEST_F(Chips, RequestDescriptorsAreCloseOnExec) {
  int fd = request(kLine, kRisingInput);
  ASSERT_GE(fd, 0);
  // The request structure has no field for this flag, so it must be set on the new descriptor
  // without being asked for. Otherwise a program started by exec would inherit the descriptor and
  // keep the line held.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
}

TEST_F(Chips, OutputsTakeTheirInitialValueAndSetValues) {
  // Cleared before the request, so that the trace counted below covers everything this test does
  // to the line.
  vboard_trace_clear();
  int fd = request(kNss, GPIO_V2_LINE_FLAG_OUTPUT, 1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vboard_line_level(kNss), 1);
  // The fields are bits, then mask: {0, 1} sets the request's first line to 0, and {1, 1} sets it
  // to 1.
  struct gpio_v2_line_values v = {0, 1};
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), 0);
  EXPECT_EQ(vboard_line_level(kNss), 0);
  v = {1, 1};
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), 0);
  // For a read the mask goes in and the bits come out. Starting from 0 makes sure that the 1
  // checked below was written by the call.
  v = {0, 1};
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
  EXPECT_EQ(v.bits, 1u);
  v = {0, 0};
  EXPECT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), -1);  // an empty mask
  EXPECT_EQ(errno, EINVAL);
  // Two set events are expected, for the two successful set calls. The initial value given with
  // the request is not among them, nor is the call refused for its empty mask.
  std::vector<vboard_event> sets = events(VBOARD_EV_LINE_SET);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].line, kNss);
  EXPECT_EQ(sets[0].value, 0);
  EXPECT_EQ(sets[1].value, 1);
  close(fd);
  EXPECT_EQ(vboard_line_level(kNss), -1);  // released: not in use
  // The mask and value are valid this time; the call fails with EPERM because the line is held as
  // an input.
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
  // A buffer too small for one event is refused without consuming anything: the next read still
  // finds both events.
  EXPECT_EQ(read(fd, ev, sizeof ev[0] - 1), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(2 * sizeof ev[0]));  // the oldest was dropped
  EXPECT_EQ(ev[0].id, static_cast<uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
  EXPECT_EQ(ev[0].offset, static_cast<uint32_t>(kLine));
  // Sequence numbers start at 1 and count dropped events too. Three edges into a queue of two
  // leave 2 and 3, so a reader can tell from the gap that 1 was lost.
  EXPECT_EQ(ev[0].seqno, 2u);
  EXPECT_EQ(ev[1].seqno, 3u);
  EXPECT_EQ(ev[1].line_seqno, 3u);
  EXPECT_LE(ev[0].timestamp_ns, ev[1].timestamp_ns);
  // Events are stamped by CLOCK_MONOTONIC unless the request picks another clock, so a reading
  // taken now cannot be earlier than the stamps.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  EXPECT_LE(ev[1].timestamp_ns, static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec));
  EXPECT_EQ(poll(&p, 1, 0), 0) << "drained by the read";
  // A poller sleeps until the next edge.
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    vboard_line_drive(kLine, 1);
  });
  // The edge comes after about 30 ms; the 5 second limit turns a missed wake-up into a failure
  // instead of a hang.
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  later.join();
  close(fd);
  // The kernel rounds the buffer up to a power of two (3 holds 4) and cuts
  // a larger one to 1024 events rather than refusing it.
  vboard_line_drive(kLine, 0);
  // The thread left the line high, so it was lowered before this request; otherwise the first
  // drive to 1 would be no edge.
  fd = request(kLine, kRisingInput, 0, 3);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5; i++) {
    vboard_line_drive(kLine, 1);
    vboard_line_drive(kLine, 0);
  }
  // Five edges into four places drop number 1 and keep 2 to 5, which exactly fill the array of
  // four.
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
  // A buffer size of 0 leaves the size of the queue to the kernel.
  int fd = request(kLine, kRisingInput);
  ASSERT_GE(fd, 0);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  // An arbitrary mark that epoll hands back unchanged, which shows that the wake-up belongs to
  // this entry.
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
  // Compared for equality, so an error or hang-up flag beside EPOLLIN would fail the test.
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(got[0].data.u64, 77u);
  // select() overwrites the set with its result, empty after the first call, and Linux may change
  // the timeout too. Both are rebuilt before the second call.
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  none = {0, 0};
  EXPECT_EQ(select(fd + 1, &rd, nullptr, nullptr, &none), 1);
  struct gpio_v2_line_event e;
  ASSERT_EQ(read(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
  // The entry is level-triggered, so it would be reported again as long as an event stayed queued.
  EXPECT_EQ(epoll_wait(ep, got, 2, 0), 0) << "ready after the last event was read";
  close(ep);
  close(fd);
}

TEST_F(Chips, TheChipsDIO0ReachesARequest) {
  vboard_poke(0x01, 0x80);
  vboard_poke(0x40, 0x00);  // DIO0: RxDone
  vboard_poke(0x01, 0x85);
  // The request is made before the packet arrives, because a rise of DIO0 is queued just for a
  // request that is already listening.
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
  // A fault stays armed until it is set back to 0. This one has to go first, since request() opens
  // the chip too and would return -EACCES in place of the error under test.
  vboard_fault(VBOARD_FAULT_CDEV_OPEN, 0, 0);
  // The last argument depends on the fault: here it is the line that appears busy, and for the
  // request fault below it is the errno to return.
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
  // poll() reports these two even though just POLLIN was asked for. They let a waiting program
  // learn that its request is gone.
  EXPECT_TRUE(p.revents & (POLLERR | POLLHUP));
  EXPECT_EQ(vboard_line_exported(kLine), 0);
  // The descriptor still belongs to the program after the reset and has to be closed as usual.
  EXPECT_EQ(close(fd), 0);
}

// ---- uAPI v1, reconfiguration, active-low, the watch ------------------------

// A v1 handle on chip 0; its descriptor, or -errno.
int handle(std::vector<uint32_t> offsets, uint32_t flags, std::vector<uint8_t> values = {}) {
  // The arrays of the v1 request hold 64 entries, so pass at most 64 offsets and values. Fewer
  // values than offsets leave the remaining defaults at 0.
  int chip = chip_open();
  if (chip < 0) return -errno;
  struct gpiohandle_request req;
  memset(&req, 0, sizeof req);
  for (size_t i = 0; i < offsets.size(); i++) req.lineoffsets[i] = offsets[i];
  for (size_t i = 0; i < values.size(); i++) req.default_values[i] = values[i];
  req.lines = static_cast<uint32_t>(offsets.size());
  req.flags = flags;
  strcpy(req.consumer_label, "v1");
  int r = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req);
  int err = errno;
  close(chip);
  return r < 0 ? -err : req.fd;
}

// A v1 event request; its descriptor, or -errno.
int event_request(uint32_t offset, uint32_t handleflags, uint32_t eventflags) {
  // Flags of 0 for the handle are enough, as an event line is an input by nature; active-low or a
  // bias may be added there. The eventflags choose the edges.
  int chip = chip_open();
  if (chip < 0) return -errno;
  struct gpioevent_request req;
  memset(&req, 0, sizeof req);
  req.lineoffset = offset;
  req.handleflags = handleflags;
  req.eventflags = eventflags;
  int r = ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &req);
  int err = errno;
  close(chip);
  return r < 0 ? -err : req.fd;
}

std::vector<uint8_t> handle_values(int fd, size_t n) {
  struct gpiohandle_data d;
  // Filled with 0xff so that a value the call did not write shows up as 255 and cannot pass for a
  // 0 or a 1.
  memset(&d, 0xff, sizeof d);
  EXPECT_EQ(ioctl(fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &d), 0);
  // Values are ordered as the offsets were in the request; n is the number of lines held, at most
  // 64.
  return std::vector<uint8_t>(d.values, d.values + n);
}

// Looks at a line without taking it, so it can be used while a request holds the line. The offset
// goes in and the rest is filled in by the call.
gpio_v2_line_info info_of(int chip, uint32_t offset) {
  struct gpio_v2_line_info li;
  memset(&li, 0, sizeof li);
  li.offset = offset;
  EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
  return li;
}

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened to 64 bits before multiplying: 5 s and 7 ns give 5000000007, which already exceeds 32
  // bits.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

TEST_F(Chips, V1LineInfoShowsTheLinesAsV2Does) {
  int out = handle({kNss}, GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW | GPIOHANDLE_REQUEST_OPEN_DRAIN);
  ASSERT_GE(out, 0);
  ASSERT_GT(sysfs_write(kExport, "5"), 0);
  int chip = chip_open();
  struct Case {
    uint32_t offset;
    uint32_t flags;
    const char *consumer;
  } cases[] = {
      {static_cast<uint32_t>(kNss),
       GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT | GPIOLINE_FLAG_ACTIVE_LOW | GPIOLINE_FLAG_OPEN_DRAIN, "v1"},
      {5, GPIOLINE_FLAG_KERNEL, "sysfs"},
      {6, 0, ""},
  };
  for (const Case &c : cases) {
    struct gpioline_info li;
    memset(&li, 0, sizeof li);
    li.line_offset = c.offset;
    ASSERT_EQ(ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &li), 0) << c.offset;
    EXPECT_EQ(li.flags, c.flags) << c.offset;
    EXPECT_STREQ(li.consumer, c.consumer);
    EXPECT_EQ(li.name, "GPIO" + std::to_string(c.offset));
  }
  struct gpioline_info li;
  memset(&li, 0, sizeof li);
  li.line_offset = 54;
  EXPECT_EQ(ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &li), -1);
  EXPECT_EQ(errno, EINVAL);
  close(chip);
  close(out);
}

// One line, one holder: v1 handles, v1 event requests, v2 requests and
// sysfs exports each keep the others out.
TEST_F(Chips, AHeldLineIsBusyForEveryFace) {
  // Each way of taking the line is wrapped in a function with one kind of result, so any of them
  // can play the holder or the one refused.
  struct Face {
    const char *name;
    std::function<int()> take;  // a descriptor, or -errno (sysfs: 0)
  } faces[] = {
      {"v1 handle", [] { return handle({kLine}, GPIOHANDLE_REQUEST_INPUT); }},
      {"v1 event", [] { return event_request(kLine, 0, GPIOEVENT_REQUEST_RISING_EDGE); }},
      {"v2 request", [] { return request(kLine, kRisingInput); }},
      {"sysfs", [] { return sysfs_write(kExport, "22") > 0 ? 0 : -EBUSY; }},
  };
  for (const Face &holder : faces)
    for (const Face &other : faces) {
      // All 16 pairs run, including each face against itself. The line has to be released at the
      // end of every round, or the next holder could not take it.
      int held = holder.take();
      ASSERT_GE(held, 0) << holder.name;
      EXPECT_EQ(other.take(), -EBUSY) << other.name << " while " << holder.name << " holds the line";
      // A 0 stands for the sysfs export, which yields no descriptor and is undone by writing to
      // unexport.
      if (held > 0)
        close(held);
      else
        ASSERT_GT(sysfs_write("/sys/class/gpio/unexport", "22"), 0);
    }
}

TEST_F(Chips, V1HandlesSetAndGetLogicalValues) {
  // Active-low: default values, gets and sets are logical.
  int fd = handle({kNss, kLine}, GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW, {1, 0});
  ASSERT_GE(fd, 0);
  // Logical 1 on an active-low line is level 0, so the defaults {1, 0} put the first line low and
  // the second high.
  EXPECT_EQ(vboard_line_level(kNss), 0);
  EXPECT_EQ(vboard_line_level(kLine), 1);
  EXPECT_EQ(handle_values(fd, 2), (std::vector<uint8_t>{1, 0}));
  struct gpiohandle_data d;
  // The values become {0, 7}, logical 0 and 1, so the levels turn to 1 and 0: both lines flip.
  memset(&d, 0, sizeof d);
  d.values[1] = 7;  // any non-zero value is 1
  ASSERT_EQ(ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &d), 0);
  EXPECT_EQ(vboard_line_level(kNss), 1);
  EXPECT_EQ(vboard_line_level(kLine), 0);
  // Reconfigured as inputs, no longer active-low: nothing to set.
  struct gpiohandle_config cfg;
  memset(&cfg, 0, sizeof cfg);
  // The new flags replace the old ones as a whole, so active-low ends here because it is not
  // repeated.
  cfg.flags = GPIOHANDLE_REQUEST_INPUT;
  ASSERT_EQ(ioctl(fd, GPIOHANDLE_SET_CONFIG_IOCTL, &cfg), 0);
  vboard_line_drive(kLine, 1);
  EXPECT_EQ(handle_values(fd, 2), (std::vector<uint8_t>{1, 1}));  // NSS's pull-up, the driven line
  EXPECT_EQ(ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &d), -1);
  EXPECT_EQ(errno, EPERM);
  // v1 refuses a new configuration without a direction, while v2 accepts one and leaves the line
  // as it was.
  cfg.flags = GPIOHANDLE_REQUEST_ACTIVE_LOW;  // no direction
  EXPECT_EQ(ioctl(fd, GPIOHANDLE_SET_CONFIG_IOCTL, &cfg), -1);
  EXPECT_EQ(errno, EINVAL);
  cfg.flags = GPIOHANDLE_REQUEST_OUTPUT;
  // The second default is still 0 from the memset. Without active-low the levels equal the values,
  // 1 and 0.
  cfg.default_values[0] = 1;
  ASSERT_EQ(ioctl(fd, GPIOHANDLE_SET_CONFIG_IOCTL, &cfg), 0);
  EXPECT_EQ(vboard_line_level(kNss), 1);
  EXPECT_EQ(vboard_line_level(kLine), 0);
  char buf[64];
  EXPECT_EQ(read(fd, buf, sizeof buf), -1);  // a handle has no read
  EXPECT_EQ(errno, EINVAL);
  // A v1 handle answers to the v1 calls; the v2 read of values is refused although the handle
  // holds lines.
  struct gpio_v2_line_values v = {0, 1};
  EXPECT_EQ(ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), -1);
  EXPECT_EQ(errno, EINVAL);
  close(fd);

  struct Bad {
    const char *what;
    size_t lines;
    uint32_t flags;
    int err;
  } bad[] = {
      {"no line", 0, GPIOHANDLE_REQUEST_INPUT, EINVAL},
      {"65 lines", 65, GPIOHANDLE_REQUEST_INPUT, EINVAL},
      {"input and output", 1, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT, EINVAL},
      {"open drain on an input", 1, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN, EINVAL},
      {"open drain and source", 1,
       GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE, EINVAL},
      {"a bias without a direction", 1, GPIOHANDLE_REQUEST_BIAS_PULL_UP, EINVAL},
      {"unknown flag", 1, GPIOHANDLE_REQUEST_INPUT | (1u << 9), EINVAL},
  };
  for (const Bad &b : bad) {
    std::vector<uint32_t> offsets(b.lines > 64 ? 64 : b.lines, kLine);
    int chip = chip_open();
    struct gpiohandle_request req;
    // The request is filled in by hand because a count of 65 must reach the ioctl while the array
    // has room for 64 offsets. The count has to be refused whatever the offsets are.
    memset(&req, 0, sizeof req);
    req.lineoffsets[0] = kLine;
    req.lines = static_cast<uint32_t>(b.lines);
    req.flags = b.flags;
    EXPECT_EQ(ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req), -1) << b.what;
    EXPECT_EQ(errno, b.err) << b.what;
    close(chip);
  }
  // Naming a line twice is reported as busy, not as invalid, the same answer that v2 gives.
  EXPECT_EQ(handle({kLine, kLine}, GPIOHANDLE_REQUEST_INPUT), -EBUSY);
  EXPECT_EQ(handle({54}, GPIOHANDLE_REQUEST_INPUT), -EINVAL);
}

TEST_F(Chips, V1EventsAreGpioeventDataRecords) {
  vboard_line_drive(kLine, 0);
  int fd = event_request(kLine, 0, GPIOEVENT_REQUEST_RISING_EDGE);
  ASSERT_GE(fd, 0);
  // Taken before the first edge, as the lower bound for the event stamps; the later reading of the
  // same clock is the upper bound.
  uint64_t before = monotonic_ns();
  for (int i = 0; i < 20; i++) {  // 20 rising edges: the queue keeps the first 16
    vboard_line_drive(kLine, 1);
    vboard_line_drive(kLine, 0);
  }
  struct gpioevent_data ev[32];
  EXPECT_EQ(read(fd, ev, sizeof ev[0] - 1), -1);
  EXPECT_EQ(errno, EINVAL);
  // The v1 queue holds 16 events and discards new ones when full, whereas a v2 queue discards its
  // oldest. v1 records carry no sequence number, so the loss does not show in them.
  ASSERT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(16 * sizeof ev[0]));
  EXPECT_EQ(ev[0].id, static_cast<uint32_t>(GPIOEVENT_EVENT_RISING_EDGE));
  EXPECT_GE(ev[0].timestamp, before);
  EXPECT_LE(ev[15].timestamp, monotonic_ns());
  struct gpiohandle_data d;
  ASSERT_EQ(ioctl(fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &d), 0);
  EXPECT_EQ(d.values[0], 0);
  EXPECT_EQ(ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &d), -1);  // an input by definition
  EXPECT_EQ(errno, EINVAL);
  close(fd);
  // Active-low: the logical edges, so a falling level is a rising event.
  fd = event_request(kLine, GPIOHANDLE_REQUEST_ACTIVE_LOW, GPIOEVENT_REQUEST_BOTH_EDGES);
  ASSERT_GE(fd, 0);
  // The level rises, which on an active-low line is a logical fall, so the falling event comes
  // first in the queue.
  vboard_line_drive(kLine, 1);
  vboard_line_drive(kLine, 0);
  ASSERT_EQ(read(fd, ev, sizeof ev), static_cast<ssize_t>(2 * sizeof ev[0]));
  EXPECT_EQ(ev[0].id, static_cast<uint32_t>(GPIOEVENT_EVENT_FALLING_EDGE));
  EXPECT_EQ(ev[1].id, static_cast<uint32_t>(GPIOEVENT_EVENT_RISING_EDGE));
  close(fd);
  EXPECT_EQ(event_request(kLine, GPIOHANDLE_REQUEST_OUTPUT, GPIOEVENT_REQUEST_RISING_EDGE), -EINVAL);
  EXPECT_EQ(event_request(kLine, GPIOHANDLE_REQUEST_OPEN_DRAIN, GPIOEVENT_REQUEST_RISING_EDGE), -EINVAL);
  // Rising and falling are bits 1 and 2 of the event flags, so 4 is a bit with no meaning there.
  EXPECT_EQ(event_request(kLine, 0, 4), -EINVAL);
  EXPECT_EQ(event_request(54, 0, GPIOEVENT_REQUEST_RISING_EDGE), -EINVAL);
}

TEST_F(Chips, ActiveLowValuesAndEdgesAreLogical) {
  // The initial value is logical as well: 1 on an active-low output drives the wire to 0.
  int out = request(kNss, GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW, 1);
  ASSERT_GE(out, 0);
  EXPECT_EQ(vboard_line_level(kNss), 0);
  struct gpio_v2_line_values v = {0, 1};
  ASSERT_EQ(ioctl(out, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
  EXPECT_EQ(v.bits, 1u);
  v = {0, 1};
  ASSERT_EQ(ioctl(out, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), 0);
  EXPECT_EQ(vboard_line_level(kNss), 1);
  close(out);
  // Raised before the request, so the active-low input starts at logical 0 and the fall to level 0
  // below is its rising edge.
  vboard_line_drive(kLine, 1);
  int in = request(kLine, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_EDGE_RISING);
  ASSERT_GE(in, 0);
  // The bits start at 1, so the 0 checked below must come from the call.
  v = {1, 1};
  ASSERT_EQ(ioctl(in, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
  EXPECT_EQ(v.bits, 0u);
  vboard_line_drive(kLine, 0);  // logical rising
  vboard_line_drive(kLine, 1);  // logical falling: not asked for
  struct gpio_v2_line_event ev[4];
  ASSERT_EQ(read(in, ev, sizeof ev), static_cast<ssize_t>(sizeof ev[0]));
  EXPECT_EQ(ev[0].id, static_cast<uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
  close(in);
}

TEST_F(Chips, SetConfigReconfiguresHeldLinesAsTheKernelDoes) {
  int fd = request(kLine, GPIO_V2_LINE_FLAG_OUTPUT, 1);
  ASSERT_GE(fd, 0);
  int chip = chip_open();
  struct gpio_v2_line_config cfg;
  memset(&cfg, 0, sizeof cfg);
  // The line turns from output to input on the same descriptor; it is not released in between, so
  // no one else can take it.
  cfg.flags = kRisingInput | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), 0);
  EXPECT_EQ(info_of(chip, kLine).flags, GPIO_V2_LINE_FLAG_USED | kRisingInput | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN);
  vboard_line_drive(kLine, 0);
  vboard_line_drive(kLine, 1);
  struct gpio_v2_line_event ev;
  ASSERT_EQ(read(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  EXPECT_EQ(ev.id, static_cast<uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
  // Back to an output, driving its output value; no edges on it.
  memset(&cfg, 0, sizeof cfg);
  cfg.flags = GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW;
  // With active-low the value 1 stands for level 0. The line was last driven to 1, so the 0 seen
  // below shows that the output took over.
  cfg.num_attrs = 1;
  cfg.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
  cfg.attrs[0].attr.values = 1;
  cfg.attrs[0].mask = 1;
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), 0);
  EXPECT_EQ(vboard_line_level(kLine), 0);
  EXPECT_EQ(info_of(chip, kLine).flags,
            GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW);
  // A config without a direction leaves the line as it is.
  memset(&cfg, 0, sizeof cfg);
  cfg.flags = GPIO_V2_LINE_FLAG_ACTIVE_LOW;
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), 0);
  EXPECT_EQ(vboard_line_level(kLine), 0);
  EXPECT_TRUE(info_of(chip, kLine).flags & GPIO_V2_LINE_FLAG_OUTPUT);
  // An attr_id of 0 means the row passes no attribute and its flags alone are at fault. The last
  // row has valid flags and is refused for its debounce attribute.
  struct Bad {
    const char *what;
    uint64_t flags;
    uint32_t attr_id;
  } bad[] = {
      {"edge on an output", GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING, 0},
      {"input and output", GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_INPUT, 0},
      {"debounce on an output", GPIO_V2_LINE_FLAG_OUTPUT, GPIO_V2_LINE_ATTR_ID_DEBOUNCE},
  };
  for (const Bad &b : bad) {
    memset(&cfg, 0, sizeof cfg);
    cfg.flags = b.flags;
    if (b.attr_id) {
      cfg.num_attrs = 1;
      cfg.attrs[0].attr.id = b.attr_id;
      cfg.attrs[0].attr.debounce_period_us = 1000;
      cfg.attrs[0].mask = 1;
    }
    EXPECT_EQ(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), -1) << b.what;
    EXPECT_EQ(errno, EINVAL) << b.what;
  }
  // Two of the refused configurations ask for an active-high output, which would have changed the
  // level had it been applied with a value of 1 kept; the level must still be the one from the
  // last accepted configuration.
  EXPECT_EQ(vboard_line_level(kLine), 0) << "a refused config changes nothing";
  close(chip);
  close(fd);
}

// Masks name lines by index; bits past the request's lines name nothing.
TEST_F(Chips, AMaskThatNamesNoLineOfTheRequestIsRefused) {
  int fd = request(kLine, GPIO_V2_LINE_FLAG_OUTPUT, 0);
  ASSERT_GE(fd, 0);
  for (unsigned long op : {GPIO_V2_LINE_GET_VALUES_IOCTL, GPIO_V2_LINE_SET_VALUES_IOCTL}) {
    // The mask 2 is bit 1, the second line of a request that has just one, so no line is named.
    // The mask 3 adds bit 0, which is enough for the call to succeed.
    struct gpio_v2_line_values v = {1, 2};
    EXPECT_EQ(ioctl(fd, op, &v), -1);
    EXPECT_EQ(errno, EINVAL);
    v = {1, 3};  // line 0 and one past: line 0 only
    EXPECT_EQ(ioctl(fd, op, &v), 0);
  }
  // The get runs first and the set second, so the high level comes from the set with mask 3.
  EXPECT_EQ(vboard_line_level(kLine), 1);
  close(fd);
}

TEST_F(Chips, ReadsOfNonBlockingDescriptorsGiveEagain) {
  int fd = request(kLine, kRisingInput);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "a request starts blocking";
  ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  struct gpio_v2_line_event ev;
  EXPECT_EQ(read(fd, &ev, sizeof ev), -1);
  EXPECT_EQ(errno, EAGAIN);
  vboard_line_drive(kLine, 1);
  EXPECT_EQ(read(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  close(fd);
  int v1 = event_request(kLine, 0, GPIOEVENT_REQUEST_RISING_EDGE);
  ASSERT_GE(v1, 0);
  int on = 1;
  // FIONBIO is the other way to make a descriptor non-blocking, and takes a pointer to the int.
  ASSERT_EQ(ioctl(v1, FIONBIO, &on), 0);
  struct gpioevent_data ge;
  EXPECT_EQ(read(v1, &ge, sizeof ge), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(v1);
  // The chip descriptor: no change queued.
  int chip = open("/dev/gpiochip0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(chip, 0);
  char buf[sizeof(gpio_v2_line_info_changed)];
  EXPECT_EQ(read(chip, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(read(chip, buf, 1), -1);  // the size is checked once a change is there
  EXPECT_EQ(errno, EAGAIN);
  close(chip);
}

TEST_F(Chips, LineInfoKeepsTheRequestsClockBiasAndDebounce) {
  int chip = chip_open();
  // Filled in by hand, as request() passes no debounce attribute.
  struct gpio_v2_line_request req;
  memset(&req, 0, sizeof req);
  req.offsets[0] = kLine;
  req.num_lines = 1;
  req.config.flags = kRisingInput | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;
  req.config.num_attrs = 1;
  req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
  req.config.attrs[0].attr.debounce_period_us = 20000;
  req.config.attrs[0].mask = 1;
  ASSERT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req), 0);
  gpio_v2_line_info li = info_of(chip, kLine);
  // The flags come back exactly as requested, plus USED. The debounce period has no flag and is
  // reported as an attribute.
  EXPECT_EQ(li.flags, GPIO_V2_LINE_FLAG_USED | req.config.flags);
  ASSERT_EQ(li.num_attrs, 1u);
  EXPECT_EQ(li.attrs[0].id, static_cast<uint32_t>(GPIO_V2_LINE_ATTR_ID_DEBOUNCE));
  EXPECT_EQ(li.attrs[0].debounce_period_us, 20000u);
  // Debounced: a pulse shorter than the period is no edge; a level that
  // holds is one, stamped by CLOCK_REALTIME once the period has passed.
  vboard_line_drive(kLine, 1);
  vboard_line_drive(kLine, 0);
  struct pollfd p = {req.fd, POLLIN, 0};
  // The pulse ends well inside the 20 ms period. Waiting 100 ms, five periods, gives a delayed
  // event time to show up if there were one.
  EXPECT_EQ(poll(&p, 1, 100), 0);
  struct timespec before;
  // Read from the clock the request chose, since stamps of another clock could not be compared
  // with it.
  clock_gettime(CLOCK_REALTIME, &before);
  vboard_line_drive(kLine, 1);
  struct gpio_v2_line_values v = {0, 1};
  // Asked right after the drive, within the 20 ms, so the value is still the old 0; it becomes 1
  // once the level has held.
  ASSERT_EQ(ioctl(req.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
  EXPECT_EQ(v.bits, 0u) << "the debounced value lags";
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  struct gpio_v2_line_event ev;
  ASSERT_EQ(read(req.fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  EXPECT_EQ(ev.id, static_cast<uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
  uint64_t before_ns = static_cast<uint64_t>(before.tv_sec) * 1000000000u + static_cast<uint64_t>(before.tv_nsec);
  // 20000 microseconds are 20000000 nanoseconds. The stamp is taken when the period ends, so it
  // lies at least that far after the drive.
  EXPECT_GE(ev.timestamp_ns, before_ns + 20000000u);
  ASSERT_EQ(ioctl(req.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
  EXPECT_EQ(v.bits, 1u);
  close(req.fd);
  EXPECT_EQ(info_of(chip, kLine).num_attrs, 0u) << "released";
  close(chip);
}

TEST_F(Chips, TheLineInfoWatchQueuesEachChange) {
  // The watch belongs to this descriptor, so it stays open throughout. The helpers open the chip
  // for themselves and do not disturb it.
  int chip = chip_open();
  struct gpio_v2_line_info li;
  memset(&li, 0, sizeof li);
  li.offset = kLine;
  // Besides starting the watch, the call returns the line's present info, as the plain query does.
  ASSERT_EQ(ioctl(chip, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &li), 0);
  EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &li), -1);
  EXPECT_EQ(errno, EBUSY) << "watched already";
  struct gpioline_info v1;
  memset(&v1, 0, sizeof v1);
  // Another line is named on purpose: kLine is watched already and would leave two reasons for a
  // refusal, while this one can fail just for mixing v1 with v2.
  v1.line_offset = kNss;
  EXPECT_EQ(ioctl(chip, GPIO_GET_LINEINFO_WATCH_IOCTL, &v1), -1);
  EXPECT_EQ(errno, EPERM) << "one ABI per descriptor";
  struct pollfd p = {chip, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  // Request, reconfiguration and release make three changes to the watched line. The request on
  // kNss adds none, so three records come back although there is room for four.
  int fd = request(kLine, GPIO_V2_LINE_FLAG_OUTPUT, 0);
  struct gpio_v2_line_config cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.flags = GPIO_V2_LINE_FLAG_INPUT;
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), 0);
  close(fd);
  EXPECT_GE(request(kNss, GPIO_V2_LINE_FLAG_INPUT), 0);  // not watched
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(p.revents, POLLIN);
  struct gpio_v2_line_info_changed chg[4];
  ASSERT_EQ(read(chip, chg, sizeof chg), static_cast<ssize_t>(3 * sizeof chg[0]));
  EXPECT_EQ(chg[0].event_type, static_cast<uint32_t>(GPIO_V2_LINE_CHANGED_REQUESTED));
  EXPECT_EQ(chg[0].info.flags, GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_OUTPUT);
  EXPECT_STREQ(chg[0].info.consumer, "test");
  EXPECT_EQ(chg[1].event_type, static_cast<uint32_t>(GPIO_V2_LINE_CHANGED_CONFIG));
  EXPECT_EQ(chg[1].info.flags, GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_INPUT);
  EXPECT_EQ(chg[2].event_type, static_cast<uint32_t>(GPIO_V2_LINE_CHANGED_RELEASED));
  EXPECT_EQ(chg[2].info.flags & GPIO_V2_LINE_FLAG_USED, 0u);
  EXPECT_LE(chg[0].timestamp_ns, chg[2].timestamp_ns);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  // A blocking read waits for the next change.
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sysfs_write(kExport, "22");
    sysfs_write("/sys/class/gpio/unexport", "22");
  });
  ASSERT_EQ(read(chip, chg, sizeof chg[0]), static_cast<ssize_t>(sizeof chg[0]));
  later.join();
  // The thread exports and then unexports, yet the first record is the release: a sysfs export
  // queues no change of its own.
  EXPECT_EQ(chg[0].event_type, static_cast<uint32_t>(GPIO_V2_LINE_CHANGED_RELEASED));
  // Unwatching takes the bare offset and serves both ABIs, so there is no v2 form of it.
  uint32_t offset = kLine;
  ASSERT_EQ(ioctl(chip, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &offset), 0);
  EXPECT_EQ(ioctl(chip, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &offset), -1);
  EXPECT_EQ(errno, EBUSY) << "not watched";
  close(chip);

  // The v1 watch reads v1 records.
  chip = chip_open();
  v1.line_offset = kLine;
  ASSERT_EQ(ioctl(chip, GPIO_GET_LINEINFO_WATCH_IOCTL, &v1), 0);
  fd = handle({kLine}, GPIOHANDLE_REQUEST_OUTPUT);
  struct gpioline_info_changed c1[2];
  // With a change queued the size is checked and refused, and the record stays for the next read.
  // An empty queue would answer first with EAGAIN on a non-blocking descriptor.
  EXPECT_EQ(read(chip, c1, sizeof c1[0] - 1), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(read(chip, c1, sizeof c1), static_cast<ssize_t>(sizeof c1[0]));
  EXPECT_EQ(c1[0].event_type, static_cast<uint32_t>(GPIOLINE_CHANGED_REQUESTED));
  EXPECT_EQ(c1[0].info.flags, static_cast<uint32_t>(GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT));
  EXPECT_STREQ(c1[0].info.consumer, "v1");
  close(fd);
  close(chip);
}

TEST_F(Chips, ARequestsDescriptorIsAnAnonymousInode) {
  int fd = request(kLine, kRisingInput);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // An anonymous inode has no file type bits at all, so it counts neither as a character device
  // nor as a regular file; just the permissions 0600 are set.
  EXPECT_EQ(st.st_mode & S_IFMT, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  close(fd);
}

}  // namespace

// ---- bias and drive: what the pin's electrical settings make of the line -----

namespace {

// For requests of one line: bit 0 is the line's index in the request, whatever its offset. The
// value is logical, so it equals the level as long as the line is not active-low.
int v2_value(int fd) {
  struct gpio_v2_line_values v = {0, 1};
  EXPECT_EQ(ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
  return static_cast<int>(v.bits & 1);
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper but not the
// test that called it.
void v2_set(int fd, int value) {
  struct gpio_v2_line_values v = {static_cast<uint64_t>(value), 1};
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), 0);
}

// The bias and drive flags are combined with a direction: a bias needs one, and open drain or open
// source needs an output.
const uint64_t kIn = GPIO_V2_LINE_FLAG_INPUT;
const uint64_t kOut = GPIO_V2_LINE_FLAG_OUTPUT;
const uint64_t kUp = GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
const uint64_t kDown = GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
const uint64_t kDrain = GPIO_V2_LINE_FLAG_OPEN_DRAIN;
const uint64_t kSource = GPIO_V2_LINE_FLAG_OPEN_SOURCE;

}  // namespace

TEST_F(Chips, AnUndrivenInputReadsItsPull) {
  struct Row {
    int pin;
    uint64_t flags;
    int level;
  };
  // The order of the rows matters: a pin keeps its pull after release, so a row without a bias
  // reads what the row before it left. The plain input reads 0 after the pull-down and 1 after the
  // pull-up.
  const Row rows[] = {
      {kLine, kIn | kUp, 1},
      {kLine, kIn | kDown, 0},
      {kLine, kIn, 0},  // no bias asked: the pull-down of the row before stays
      {kLine, kIn | kUp, 1},
      {kLine, kIn, 1},
      {kLine, kIn | GPIO_V2_LINE_FLAG_BIAS_DISABLED, 0},
      {kDio0, kIn | kUp, 0},  // the chip drives its DIO0 low after reset
      {kNss, kIn | kDown, 0},  // the pin's pull-down outweighs the module's pull-up
      {kNss, kIn | GPIO_V2_LINE_FLAG_BIAS_DISABLED, 1},  // which holds NSS without one
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.pin) + " flags " + std::to_string(r.flags));
    // Closed at the end of each round, so the next row can take the same pin; the pull survives
    // the close.
    int fd = request(static_cast<uint32_t>(r.pin), r.flags);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(v2_value(fd), r.level);
    EXPECT_EQ(vboard_line_level(r.pin), r.level);
    close(fd);
  }
  int fd = request(kLine, kIn | kUp);
  vboard_line_drive(kLine, 0);  // a driven line reads its driver, whatever the pull
  EXPECT_EQ(v2_value(fd), 0);
  // Driving -1 lets go of the wire, and the pull-up that was there all along shows again as 1.
  vboard_line_drive(kLine, -1);
  EXPECT_EQ(v2_value(fd), 1);
  close(fd);
  // v1 asks the same of the same pins.
  fd = handle({kLine}, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(handle_values(fd, 1), std::vector<uint8_t>{0});
  close(fd);
  fd = handle({kLine}, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_UP);
  EXPECT_EQ(handle_values(fd, 1), std::vector<uint8_t>{1});
  close(fd);
  // The pin keeps its pull when released: sysfs reads it too.
  ASSERT_EQ(sysfs_write(kExport, std::to_string(kLine)), 2);
  // The export asks for no bias, so this 1 is the pull-up left by the last v1 handle.
  EXPECT_EQ(sysfs_read(line_path(kLine, "value")), "1\n");
}

TEST_F(Chips, APullChangeOnAnUndrivenInputIsItsEdge) {
  int fd = request(kLine, kIn | kDown | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING);
  ASSERT_GE(fd, 0);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // the pull the request set made no edge
  struct gpio_v2_line_config cfg;
  memset(&cfg, 0, sizeof cfg);
  // With nobody driving the line, swapping the pull-down for a pull-up takes it from 0 to 1, and
  // that must be reported like any other rising edge.
  cfg.flags = kIn | kUp | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), 0);
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  struct gpio_v2_line_event e;
  ASSERT_EQ(read(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
  EXPECT_EQ(e.id, static_cast<uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
  EXPECT_EQ(v2_value(fd), 1);
  close(fd);
}

// gpiolib lets an open-drain output go at 1 (an open-source one at 0): the
// line then reads its pull, or whatever drives it.
TEST_F(Chips, OpenDrainAndOpenSourceLetTheLineGo) {
  struct Row {
    uint64_t flags;
    int set;
    int level;
  };
  // An open-drain output drives 0 and lets go at 1, so a set of 1 reads 1 with the pull-up but 0
  // with the pull-down. Open source mirrors this: it drives 1, and a set of 0 reads 1 when the
  // pull-up holds the line.
  const Row rows[] = {
      {kOut | kDrain | kUp, 0, 0},   {kOut | kDrain | kUp, 1, 1},   {kOut | kDrain | kDown, 1, 0},
      {kOut | kSource | kDown, 1, 1}, {kOut | kSource | kDown, 0, 0}, {kOut | kSource | kUp, 0, 1},
      {kOut | kUp, 0, 0},  // push-pull drives both levels
  };
  for (const Row &r : rows) {
    SCOPED_TRACE("flags " + std::to_string(r.flags) + " set " + std::to_string(r.set));
    int fd = request(kLine, r.flags, r.set);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(v2_value(fd), r.level);
    EXPECT_EQ(vboard_line_level(kLine), r.level);
    close(fd);
  }
  int fd = request(kLine, kOut | kDrain | kUp, 1);
  vboard_line_drive(kLine, 0);  // another open-drain output on the wire pulls it low
  EXPECT_EQ(v2_value(fd), 0);
  // Now both sides pull the line low. When the other driver lets go, this output alone keeps it at
  // 0.
  v2_set(fd, 0);
  vboard_line_drive(kLine, -1);
  EXPECT_EQ(v2_value(fd), 0);
  // With both sides let go, nothing but the pull-up is left, so the line returns to 1.
  v2_set(fd, 1);
  EXPECT_EQ(v2_value(fd), 1);
  close(fd);
  // The same through v1: the default 1 lets the line go and the pull-down takes it to 0, so the
  // value read differs from the value set.
  fd = handle({kLine}, GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN,
              {1});
  ASSERT_GE(fd, 0);
  EXPECT_EQ(handle_values(fd, 1), std::vector<uint8_t>{0});
  close(fd);
}

// An open-drain NSS that lets go reads the module's pull-up; a pin's
// pull-down holds it low.
TEST_F(Chips, AReleasedOpenDrainNssReadsItsPullUp) {
  // No bias is requested, so the high level after letting go can come just from the pull-up
  // outside the pin.
  int fd = request(kNss, kOut | kDrain, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vboard_line_level(kNss), 0);
  v2_set(fd, 1);
  EXPECT_EQ(vboard_line_level(kNss), 1);
  close(fd);
  fd = request(kNss, kIn | kDown);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vboard_line_level(kNss), 0);
  close(fd);
}
