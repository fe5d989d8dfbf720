// The sysfs GPIO tree: export and unexport, direction, value, edge, and poll
// on a value descriptor, as the kernel gives them.
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "board_util.h"

using namespace boardtest;

namespace {

const char kExport[] = "/sys/class/gpio/export";
const char kUnexport[] = "/sys/class/gpio/unexport";
const int kLine = 22;  // a plain line, wired to nothing

typedef std::chrono::steady_clock Clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class Gpio : public BoardTest {
 protected:
  void export_line(int pin) { ASSERT_GT(sysfs_write(kExport, std::to_string(pin)), 0); }
  // A value descriptor of an input line with edge `edge`, already read once.
  int open_input(int pin, const char *edge) {
    export_line(pin);
    EXPECT_GT(sysfs_write(line_path(pin, "edge"), edge), 0);
    int fd = open(line_path(pin, "value").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    drain(fd);
    return fd;
  }
  void drain(int fd) {
    char buf[8];
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(read(fd, buf, sizeof buf), 2);
  }
  short poll_one(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLPRI | POLLERR, 0};
    int r = poll(&p, 1, timeout_ms);
    EXPECT_GE(r, 0);
    return r > 0 ? p.revents : 0;
  }
};

TEST_F(Gpio, ExportTakesTheDigitsAndUnexportUndoesIt) {
  EXPECT_EQ(access(line_path(kLine, "value").c_str(), F_OK), -1);
  EXPECT_EQ(sysfs_write(kExport, "22"), 2);
  EXPECT_EQ(vboard_line_exported(kLine), 1);
  EXPECT_EQ(access(line_path(kLine, "value").c_str(), F_OK), 0);
  EXPECT_EQ(access(line_path(kLine, "direction").c_str(), W_OK), 0);
  EXPECT_EQ(access("/sys/class/gpio/gpio22", F_OK), 0);
  EXPECT_EQ(sysfs_write(kUnexport, "22\n"), 3);
  EXPECT_EQ(vboard_line_exported(kLine), 0);
  errno = 0;
  EXPECT_EQ(access(line_path(kLine, "value").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sysfs_read(line_path(kLine, "value")), "error " + std::to_string(ENOENT));
}

TEST_F(Gpio, ExportAndUnexportRefusals) {
  struct Case {
    const char *file, *text;
    int result;
  };
  ASSERT_EQ(sysfs_write(kExport, "5"), 1);
  const Case cases[] = {
      {kExport, "5", -EBUSY},      // already exported
      {kUnexport, "6", -EINVAL},   // not exported
      {kExport, "abc", -EINVAL},   // not a number
      {kExport, "", 0},            // nothing written: nothing happens
      {kExport, "-1", -EINVAL},    // no such line
      {kExport, "99999", -EINVAL},
      {kExport, "7 ", -EINVAL},    // only a newline may follow the digits
      {kExport, " 7", -EINVAL},    // nor may anything come before them
      {kExport, "0x8", 3},         // kstrtol takes hex
  };
  for (const Case &c : cases)
    EXPECT_EQ(sysfs_write(c.file, c.text), c.result) << c.file << " <- '" << c.text << "'";
  EXPECT_EQ(vboard_line_exported(8), 1);
}

TEST_F(Gpio, DirectionAndValueFollowWhatIsWritten) {
  export_line(kLine);
  std::string dir = line_path(kLine, "direction"), value = line_path(kLine, "value");
  EXPECT_EQ(sysfs_read(dir), "in\n");
  struct Case {
    const char *written;
    int result;
    const char *direction, *value;
  };
  const Case cases[] = {
      {"high", 4, "out\n", "1\n"}, {"out", 3, "out\n", "0\n"},   {"high\n", 5, "out\n", "1\n"},
      {"low", 3, "out\n", "0\n"},  {"sideways", -EINVAL, "out\n", "0\n"}, {"in", 2, "in\n", "0\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sysfs_write(dir, c.written), c.result) << c.written;
    EXPECT_EQ(sysfs_read(dir), c.direction) << c.written;
    EXPECT_EQ(sysfs_read(value), c.value) << c.written;
  }
}

TEST_F(Gpio, ValueWritesDriveAnOutputAndFailOnAnInput) {
  export_line(kLine);
  std::string value = line_path(kLine, "value");
  EXPECT_EQ(sysfs_write(value, "1"), -EPERM);
  ASSERT_GT(sysfs_write(line_path(kLine, "direction"), "out"), 0);
  int fd = open(value.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  drive(fd, 1);
  EXPECT_EQ(vboard_line_level(kLine), 1);
  drive(fd, 0);
  EXPECT_EQ(vboard_line_level(kLine), 0);
  EXPECT_EQ(write(fd, "7", 1), 1);  // any non-zero number drives high
  EXPECT_EQ(vboard_line_level(kLine), 1);
  errno = 0;
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  char c;
  errno = 0;
  EXPECT_EQ(read(fd, &c, 1), -1) << "opened write-only";
  EXPECT_EQ(errno, EBADF);
  close(fd);
}

TEST_F(Gpio, ValueReadsFromOffsetZeroOnly) {
  export_line(kLine);
  vboard_line_drive(kLine, 1);
  int fd = open(line_path(kLine, "value").c_str(), O_RDONLY);
  char buf[8];
  EXPECT_EQ(read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "1\n");
  EXPECT_EQ(read(fd, buf, sizeof buf), 0) << "EOF after the value";
  EXPECT_EQ(pread(fd, buf, sizeof buf, 1), 1);
  EXPECT_EQ(buf[0], '\n');
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(read(fd, buf, 1), 1);
  EXPECT_EQ(buf[0], '1');
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 4096) << "an attribute is a 4096-byte file";
  EXPECT_EQ(read(fd, buf, sizeof buf), 0);
  errno = 0;
  EXPECT_EQ(lseek(fd, -1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  close(fd);
}

TEST_F(Gpio, EdgeTakesItsFourWords) {
  export_line(kLine);
  std::string edge = line_path(kLine, "edge");
  EXPECT_EQ(sysfs_read(edge), "none\n");
  for (const char *word : {"rising", "falling", "both", "none"}) {
    EXPECT_EQ(sysfs_write(edge, word), static_cast<int>(strlen(word)));
    EXPECT_EQ(sysfs_read(edge), std::string(word) + "\n");
  }
  EXPECT_EQ(sysfs_write(edge, "up"), -EINVAL);
}

TEST_F(Gpio, PollReportsANewlyOpenedValueFileAsNotifiedUntilItIsRead) {
  export_line(kLine);
  int fd = open(line_path(kLine, "value").c_str(), O_RDONLY);
  EXPECT_EQ(poll_one(fd, 0), POLLPRI | POLLERR);
  drain(fd);
  EXPECT_EQ(poll_one(fd, 0), 0);
  close(fd);
}

TEST_F(Gpio, PollWakesOnAMatchingEdgeFromAnotherThread) {
  int fd = open_input(kLine, "rising");
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    vboard_line_drive(kLine, 1);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(poll_one(fd, 5000), POLLPRI | POLLERR);
  EXPECT_LT(ms_since(t0), 4000.0);
  raiser.join();
  // Still notified until read; after the read, quiet again.
  EXPECT_EQ(poll_one(fd, 0), POLLPRI | POLLERR);
  drain(fd);
  EXPECT_EQ(poll_one(fd, 0), 0);
  close(fd);
}

TEST_F(Gpio, OnlyEdgesThatTheSettingSelectsNotify) {
  struct Case {
    const char *edge;
    int from, to;
    bool wakes;
  };
  const Case cases[] = {
      {"rising", 0, 1, true},  {"rising", 1, 0, false}, {"falling", 1, 0, true}, {"falling", 0, 1, false},
      {"both", 0, 1, true},    {"both", 1, 0, true},    {"none", 0, 1, false},   {"none", 1, 0, false},
  };
  for (const Case &c : cases) {
    vboard_reset();
    vboard_line_drive(kLine, c.from);
    int fd = open_input(kLine, c.edge);
    vboard_line_drive(kLine, c.to);
    EXPECT_EQ(poll_one(fd, 0) != 0, c.wakes) << c.edge << " " << c.from << "->" << c.to;
    close(fd);
  }
}

TEST_F(Gpio, PollTimesOutOnTimeWithNoEdge) {
  int fd = open_input(kLine, "rising");
  auto t0 = Clock::now();
  struct pollfd p = {fd, POLLPRI | POLLERR, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);
  double ms = ms_since(t0);
  EXPECT_GE(ms, 95.0);
  EXPECT_LT(ms, 3000.0);
  close(fd);
}

TEST_F(Gpio, VirtualAndRealDescriptorsMixInOnePoll) {
  int fd = open_input(kLine, "both");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct pollfd p[2] = {{pipe_fds[0], POLLIN, 0}, {fd, POLLPRI | POLLERR, 0}};
  // The real descriptor wakes the poll; the line has nothing.
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(poll(p, 2, 1000), 1);
  EXPECT_EQ(p[0].revents, POLLIN);
  EXPECT_EQ(p[1].revents, 0);
  EXPECT_EQ(p[1].events, POLLPRI | POLLERR) << "the caller's events are left as they were";
  char c;
  ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
  // Now the line.
  vboard_line_drive(kLine, 1);
  EXPECT_EQ(poll(p, 2, 1000), 1);
  EXPECT_EQ(p[0].revents, 0);
  EXPECT_EQ(p[1].revents, POLLPRI | POLLERR);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(fd);
}

TEST_F(Gpio, SelectReportsAnEdgeAsAnExceptionalCondition) {
  int fd = open_input(kLine, "rising");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fd_set rd, ex;
  FD_ZERO(&rd);
  FD_ZERO(&ex);
  FD_SET(pipe_fds[0], &rd);
  FD_SET(fd, &ex);
  struct timeval tv = {0, 20000};
  EXPECT_EQ(select(std::max(fd, pipe_fds[0]) + 1, &rd, nullptr, &ex, &tv), 0);
  vboard_line_drive(kLine, 1);
  FD_SET(pipe_fds[0], &rd);
  FD_SET(fd, &ex);
  tv = {5, 0};
  EXPECT_EQ(select(std::max(fd, pipe_fds[0]) + 1, &rd, nullptr, &ex, &tv), 1);
  EXPECT_FALSE(FD_ISSET(pipe_fds[0], &rd));
  EXPECT_TRUE(FD_ISSET(fd, &ex));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(fd);
}

TEST_F(Gpio, EpollWaitsForTheEdgeAndKeepsTheCallersData) {
  export_line(kLine);
  ASSERT_GT(sysfs_write(line_path(kLine, "edge"), "rising"), 0);
  int fd = open(line_path(kLine, "value").c_str(), O_RDONLY);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct epoll_event ev;
  ev.events = EPOLLPRI | EPOLLERR | EPOLLET;
  ev.data.u64 = 0xABCDEF01u;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
  ev.events = EPOLLIN;
  ev.data.u64 = 7;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, pipe_fds[0], &ev), 0);
  struct epoll_event got[4];
  // Notified since the open, as kernfs has it.
  ASSERT_EQ(epoll_wait(ep, got, 4, 1000), 1);
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLPRI | EPOLLERR));
  EXPECT_EQ(got[0].data.u64, 0xABCDEF01u);
  drain(fd);
  EXPECT_EQ(epoll_wait(ep, got, 4, 50), 0);
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vboard_line_drive(kLine, 1);
  });
  ASSERT_EQ(epoll_wait(ep, got, 4, 5000), 1);
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLPRI | EPOLLERR));
  EXPECT_EQ(got[0].data.u64, 0xABCDEF01u);
  raiser.join();
  // The real descriptor in the same set keeps its own events and data.
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  ASSERT_EQ(epoll_wait(ep, got, 4, 1000), 1);
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(got[0].data.u64, 7u);
  // Asked whether it can be read, a sysfs file always can.
  ev.events = EPOLLIN;
  ev.data.u64 = 9;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev), 0);
  char c;
  ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
  ASSERT_EQ(epoll_wait(ep, got, 4, 1000), 1);
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(got[0].data.u64, 9u);
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr), 0);
  EXPECT_EQ(epoll_wait(ep, got, 4, 0), 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(ep);
  close(fd);
}

TEST_F(Gpio, PollForReadingASysfsFileReturnsAtOnceAsKernfsDoes) {
  int fd = open_input(kLine, "rising");
  struct pollfd p = {fd, POLLIN | POLLPRI, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(p.revents, POLLIN);
  close(fd);
}

TEST_F(Gpio, UnexportLeavesOpenFilesDead) {
  int fd = open_input(kLine, "rising");
  ASSERT_GT(sysfs_write(kUnexport, "22"), 0);
  char buf[4];
  lseek(fd, 0, SEEK_SET);
  errno = 0;
  EXPECT_EQ(read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(poll_one(fd, 1000), POLLPRI | POLLERR);
  // Exported again: the old descriptor stays dead, a new one works.
  export_line(kLine);
  EXPECT_EQ(read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(sysfs_read(line_path(kLine, "value")), "0\n");
  EXPECT_EQ(close(fd), 0);
}

// Whether thread `tid` of this process sleeps (state S in its stat).
static bool thread_sleeps(long tid) {
  char path[64], stat[256] = {0};
  snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
  FILE *f = fopen(path, "r");
  if (!f) return false;
  size_t n = fread(stat, 1, sizeof stat - 1, f);
  fclose(f);
  const char *state = strrchr(stat, ')');  // the name may hold anything
  return n > 0 && state && state[1] == ' ' && state[2] == 'S';
}

TEST_F(Gpio, UnexportWakesNoPollerButTheNextPollFindsTheFileDead) {
  int fd = open_input(kLine, "rising");
  const long poller = syscall(SYS_gettid);
  // The removal comes while the poll sleeps: on a loaded machine a removal
  // before the poll began would rightly find the file dead at once.
  std::thread remover([poller] {
    for (int i = 0; i < 2000 && !thread_sleeps(poller); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sysfs_write(kUnexport, "22");
  });
  EXPECT_EQ(poll_one(fd, 150), 0) << "kernfs does not notify a removal";
  remover.join();
  EXPECT_EQ(poll_one(fd, 0), POLLPRI | POLLERR);
  close(fd);
}

TEST_F(Gpio, AResetWakesPollersOfTheOldBoard) {
  int fd = open_input(kLine, "rising");
  std::thread resetter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vboard_reset();
  });
  EXPECT_EQ(poll_one(fd, 5000), POLLPRI | POLLERR);
  resetter.join();
  close(fd);
}

TEST_F(Gpio, WritesToGpioFilesAreTraced) {
  export_line(kLine);
  sysfs_write(line_path(kLine, "direction"), "out");
  std::vector<vboard_event> ev = events(VBOARD_EV_GPIO_WRITE);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_STREQ(ev[0].path, "/sys/class/gpio/export");
  EXPECT_EQ(std::string(ev[0].data, static_cast<size_t>(ev[0].len)), "22");
  EXPECT_STREQ(ev[1].path, "/sys/class/gpio/gpio22/direction");
  EXPECT_EQ(std::string(ev[1].data, static_cast<size_t>(ev[1].len)), "out");
}

TEST_F(Gpio, ExportFaultRefusesTheNamedLineOrEvery) {
  vboard_fault(VBOARD_FAULT_EXPORT, 1, 17);
  EXPECT_EQ(sysfs_write(kExport, "17"), -EBUSY);
  EXPECT_EQ(sysfs_write(kExport, "18"), 2);
  vboard_fault(VBOARD_FAULT_EXPORT, 1, -1);
  EXPECT_EQ(sysfs_write(kExport, "19"), -EBUSY);
  EXPECT_EQ(vboard_line_exported(17), 0);
  EXPECT_EQ(vboard_line_exported(19), 0);
}

TEST_F(Gpio, NoEdgeFileFaultRemovesTheEdgeFile) {
  vboard_fault(VBOARD_FAULT_NO_EDGE_FILE, 1, kLine);
  export_line(kLine);
  export_line(kLine + 1);
  errno = 0;
  EXPECT_EQ(open(line_path(kLine, "edge").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(access(line_path(kLine, "edge").c_str(), F_OK), -1);
  EXPECT_GT(sysfs_write(line_path(kLine + 1, "edge"), "rising"), 0);
  EXPECT_EQ(access(line_path(kLine, "value").c_str(), F_OK), 0) << "the other files are there";
}

TEST_F(Gpio, SlowExportKeepsDirectionAndValueUnopenableForAWhile) {
  const double kWindowMs = 200;
  vboard_fault(VBOARD_FAULT_SLOW_EXPORT, 1, static_cast<long>(kWindowMs));
  auto t0 = Clock::now();
  export_line(kLine);
  std::string dir = line_path(kLine, "direction");
  EXPECT_EQ(access(dir.c_str(), F_OK), 0) << "the file is there";
  errno = 0;
  const int early_dir = open(dir.c_str(), O_WRONLY);
  const int early_errno = errno;
  const int early_value = open(line_path(kLine, "value").c_str(), O_RDONLY);
  // A machine too loaded to look within the window saw it end: only the
  // looks taken inside it are judged.
  if (ms_since(t0) < kWindowMs) {
    EXPECT_EQ(early_dir, -1);
    EXPECT_EQ(early_errno, EACCES);
    EXPECT_EQ(early_value, -1);
  }
  if (early_dir >= 0) close(early_dir);
  if (early_value >= 0) close(early_value);
  int fd = -1;
  while (fd < 0 && ms_since(t0) < 5000) {
    fd = open(dir.c_str(), O_WRONLY);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(fd, 0);
  EXPECT_GE(ms_since(t0), kWindowMs);
  close(fd);
}

// Every exported line has active_low, which GPIO libraries open read-write:
// while it is 1, value reads and writes the inverted level and "rising" and
// "falling" mean the inverted edges; direction's "high" and "low" stay the
// physical levels. A new export starts active high.
TEST_F(Gpio, ActiveLowInvertsValueAndEdges) {
  export_line(kLine);
  int al = open(line_path(kLine, "active_low").c_str(), O_RDWR);
  ASSERT_GE(al, 0) << strerror(errno);
  char buf[8] = {0};
  EXPECT_EQ(read(al, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "0\n");
  ASSERT_GT(sysfs_write(line_path(kLine, "direction"), "out"), 0);
  ASSERT_EQ(sysfs_write(line_path(kLine, "value"), "1"), 1);
  EXPECT_EQ(vboard_line_level(kLine), 1);
  ASSERT_EQ(pwrite(al, "1\n", 2, 0), 2);
  EXPECT_EQ(sysfs_read(line_path(kLine, "active_low")), "1\n");
  EXPECT_EQ(vboard_line_level(kLine), 1) << "the line keeps its level";
  EXPECT_EQ(sysfs_read(line_path(kLine, "value")), "0\n");
  ASSERT_EQ(sysfs_write(line_path(kLine, "value"), "1"), 1);
  EXPECT_EQ(vboard_line_level(kLine), 0);
  ASSERT_GT(sysfs_write(line_path(kLine, "direction"), "high"), 0);
  EXPECT_EQ(vboard_line_level(kLine), 1) << "high is the physical level";
  EXPECT_EQ(sysfs_write(line_path(kLine, "active_low"), "x"), -EINVAL);
  close(al);

  struct Case {
    const char *edge;
    int from, to;
    bool wakes;
  };
  const Case cases[] = {
      {"rising", 1, 0, true},  {"rising", 0, 1, false}, {"falling", 0, 1, true},
      {"falling", 1, 0, false}, {"both", 0, 1, true},    {"both", 1, 0, true},
  };
  for (const Case &c : cases) {
    vboard_reset();
    vboard_line_drive(kLine, c.from);
    int fd = open_input(kLine, c.edge);
    ASSERT_EQ(sysfs_write(line_path(kLine, "active_low"), "1"), 1);
    EXPECT_EQ(sysfs_read(line_path(kLine, "value")), c.from ? "0\n" : "1\n");
    vboard_line_drive(kLine, c.to);
    EXPECT_EQ(poll_one(fd, 0) != 0, c.wakes) << c.edge << " " << c.from << "->" << c.to;
    close(fd);
  }
  ASSERT_GT(sysfs_write(kUnexport, std::to_string(kLine)), 0);
  export_line(kLine);
  EXPECT_EQ(sysfs_read(line_path(kLine, "active_low")), "0\n") << "a new export starts active high";
  // uevent is there too, as in every device's directory.
  struct stat st;
  EXPECT_EQ(stat(line_path(kLine, "uevent").c_str(), &st), 0);
  EXPECT_EQ(sysfs_write(line_path(kLine, "uevent"), "change"), 6);
}

TEST_F(Gpio, ChipLinesArePulledUpWhileInputs) {
  export_line(kNss);
  EXPECT_EQ(sysfs_read(line_path(kNss, "value")), "1\n");
  export_line(kLine);
  EXPECT_EQ(sysfs_read(line_path(kLine, "value")), "0\n");
}

TEST_F(Gpio, MissingFilesAndDirectories) {
  struct Case {
    const char *path;
    int flags, err;
  };
  export_line(kLine);
  const Case cases[] = {
      {"/sys/class/gpio/gpio22/nothing", O_RDONLY, ENOENT},
      {"/sys/class/gpio/gpio23/value", O_RDONLY, ENOENT},
      {"/sys/class/gpio/gpio022/value", O_RDONLY, ENOENT},
      {"/sys/class/gpio/gpio22", O_WRONLY, EISDIR},
      {"/sys/class/gpio/new", O_WRONLY | O_CREAT, EACCES},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(open(c.path, c.flags, 0644), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  int fd = open("/sys/class/gpio//gpio22/value", O_RDONLY);
  EXPECT_GE(fd, 0) << "doubled slashes name the same file";
  close(fd);
}

}  // namespace
