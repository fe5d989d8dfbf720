// The interposition itself: every libc form reaches the board, everything
// else passes through untouched, descriptors are real and unique, errno is
// kept, and the board works from many threads and after fork.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <thread>

#include "board_util.h"

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

using namespace boardtest;

namespace {

class Interpose : public BoardTest {};

TEST_F(Interpose, EveryFormOfOpenReachesTheBoard) {
  struct Opener {
    const char *name;
    int (*open)(const char *);
  };
  const Opener openers[] = {
      {"open", [](const char *p) { return open(p, O_RDWR); }},
      {"open64", [](const char *p) { return open64(p, O_RDWR); }},
      {"__open_2", [](const char *p) { return __open_2(p, O_RDWR); }},
      {"__open64_2", [](const char *p) { return __open64_2(p, O_RDWR); }},
      {"openat", [](const char *p) { return openat(AT_FDCWD, p, O_RDWR); }},
      {"openat64", [](const char *p) { return openat64(AT_FDCWD, p, O_RDWR); }},
      {"__openat_2", [](const char *p) { return __openat_2(AT_FDCWD, p, O_RDWR); }},
      {"__openat64_2", [](const char *p) { return __openat64_2(AT_FDCWD, p, O_RDWR); }},
  };
  for (const Opener &o : openers) {
    uint64_t before = vboard_count(VBOARD_CNT_OPEN);
    int fd = o.open(kSpidev);
    ASSERT_GE(fd, 0) << o.name;
    uint8_t mode = 0xFF;
    EXPECT_EQ(ioctl(fd, SPI_IOC_RD_MODE, &mode), 0) << o.name;
    EXPECT_EQ(mode, 0) << o.name;
    EXPECT_EQ(vboard_count(VBOARD_CNT_OPEN), before + 1) << o.name;
    EXPECT_EQ(close(fd), 0);
  }
}

TEST_F(Interpose, OtherFilesPassThroughUntouched) {
  char path[] = "/tmp/vostel-board-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  unlink(path);
  uint64_t calls = vboard_count(VBOARD_CNT_DEVICE_CALLS);

  int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask) << "the mode argument reached the kernel";
  EXPECT_EQ(write(fd, "abcdef", 6), 6);
  EXPECT_EQ(lseek(fd, 1, SEEK_SET), 1);
  char buf[8] = {0};
  EXPECT_EQ(read(fd, buf, 2), 2);
  EXPECT_STREQ(buf, "bc");
  EXPECT_EQ(pwrite(fd, "Z", 1, 0), 1);
  EXPECT_EQ(pread(fd, buf, 1, 0), 1);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 6) << "regular files seek to their end";
  errno = 0;
  EXPECT_EQ(ioctl(fd, SPI_IOC_RD_MODE, buf), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(access(path, R_OK | W_OK), 0);
  EXPECT_EQ(close(fd), 0);
  unlink(path);
  errno = 0;
  EXPECT_EQ(access(path, F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  int dirfd = open("/tmp", O_RDONLY | O_DIRECTORY);
  EXPECT_GE(dirfd, 0);
  close(dirfd);
  EXPECT_EQ(vboard_count(VBOARD_CNT_DEVICE_CALLS), calls) << "the board saw none of it";
}

TEST_F(Interpose, StdioStreamsReachTheBoard) {
  FILE *exp = fopen("/sys/class/gpio/export", "w");
  ASSERT_NE(exp, nullptr);
  EXPECT_GT(fputs("22", exp), 0);
  EXPECT_EQ(fclose(exp), 0);
  EXPECT_EQ(vboard_line_exported(22), 1);
  vboard_line_drive(22, 1);
  FILE *value = fopen(line_path(22, "value").c_str(), "re");
  ASSERT_NE(value, nullptr);
  char line[8] = {0};
  ASSERT_NE(fgets(line, sizeof line, value), nullptr);
  EXPECT_STREQ(line, "1\n");
  EXPECT_EQ(fgets(line, sizeof line, value), nullptr) << "EOF after the value";
  rewind(value);
  EXPECT_EQ(fgetc(value), '1');
  fclose(value);
  errno = 0;
  EXPECT_EQ(fopen(line_path(23, "value").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  FILE *real = fopen("/proc/self/stat", "r");
  EXPECT_NE(real, nullptr) << "other files are plain streams";
  EXPECT_GE(fileno(real), 0);
  fclose(real);
}

TEST_F(Interpose, StatDescribesTheBoardsFilesAsTheKernelWould) {
  struct stat st;
  errno = 0;
  EXPECT_EQ(stat(line_path(22, "value").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_GT(sysfs_write("/sys/class/gpio/export", "22"), 0);
  struct Case {
    const char *path;
    bool follow;
    mode_t mode;
  };
  const Case cases[] = {
      {"/sys/class/gpio/export", true, S_IFREG | 0200},
      {"/sys/class/gpio/gpio22/value", true, S_IFREG | 0644},
      {"/sys/class/gpio/gpio22/edge", true, S_IFREG | 0644},
      {"/sys/class/gpio/gpio22", true, S_IFDIR | 0755},
      {"/sys/class/gpio/gpio22", false, S_IFLNK | 0777},
      {"/sys/class/gpio", true, S_IFDIR | 0755},
      {"/dev/spidev0.1", true, S_IFCHR | 0660},
  };
  for (const Case &c : cases) {
    memset(&st, 0, sizeof st);
    ASSERT_EQ(c.follow ? stat(c.path, &st) : lstat(c.path, &st), 0) << c.path;
    EXPECT_EQ(st.st_mode, c.mode) << c.path;
  }
  ASSERT_EQ(fstatat(AT_FDCWD, kSpidev, &st, 0), 0);
  EXPECT_EQ(major(st.st_rdev), 153u);
  EXPECT_EQ(minor(st.st_rdev), 0u);
  errno = 0;
  EXPECT_EQ(stat("/dev/spidev9.9", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  int fd = open(kSpidev, O_RDWR);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "a virtual descriptor looks like its file";
  close(fd);
  ASSERT_EQ(stat("/tmp", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "other paths pass through";
}

TEST_F(Interpose, VirtualDescriptorsAreRealUniqueNumbers) {
  int spi = open(kSpidev, O_RDWR);
  ASSERT_GE(spi, 0);
  EXPECT_GE(fcntl(spi, F_GETFD), 0) << "the kernel knows the number";
  int real_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(real_fd, 0);
  EXPECT_NE(real_fd, spi);
  close(real_fd);
  ASSERT_EQ(close(spi), 0);
  errno = 0;
  EXPECT_EQ(close(spi), -1) << "closed once";
  EXPECT_EQ(errno, EBADF);
  // The freed number goes back to the kernel: a real file gets it and works.
  int again = open("/dev/zero", O_RDONLY);
  ASSERT_GE(again, 0);
  char c = 1;
  EXPECT_EQ(read(again, &c, 1), 1);
  EXPECT_EQ(c, 0);
  close(again);
}

// Programs built on libuv, Go's runtime and others close descriptors with
// the raw system call, which the board never sees. When the kernel hands the
// number out again, the descriptor is the new file's and nothing of the
// board's: whichever way the number was freed and taken again.
TEST_F(Interpose, ANumberClosedBehindTheBoardsBackIsTheKernelsAgain) {
  char path[] = "/tmp/vostel-board-real-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  ASSERT_EQ(write(tmp, "real file\n", 10), 10);
  close(tmp);
  struct Way {
    const char *how;
    // Frees the board's descriptor `fd` behind its back and puts a real file
    // at that number; returns the number now in use, or -1 for "left free".
    int (*reuse)(int fd, const char *real_path);
    // Whether the number came back through a call the board wraps: then even
    // the calls a register access is made of, which never check the number
    // with a system call of their own, reach the kernel at once.
    bool wrapped;
  };
  const Way ways[] = {
      {"raw close, then open",
       [](int fd, const char *p) {
         syscall(SYS_close, fd);
         return open(p, O_RDONLY);
       },
       true},
      {"raw close, then the kernel's openat with no libc",
       [](int fd, const char *p) {
         syscall(SYS_close, fd);
         return static_cast<int>(syscall(SYS_openat, AT_FDCWD, p, O_RDONLY));
       },
       false},
      {"raw dup3 of a real file over it",
       [](int fd, const char *p) {
         int other = static_cast<int>(syscall(SYS_openat, AT_FDCWD, p, O_RDONLY));
         int r = static_cast<int>(syscall(SYS_dup3, other, fd, 0));
         syscall(SYS_close, other);
         return r;
       },
       false},
      {"dup2 of a real file over it",
       [](int fd, const char *p) {
         int other = open(p, O_RDONLY);
         int r = dup2(other, fd);
         close(other);
         return r;
       },
       true},
      {"raw close, then a socket",
       [](int fd, const char *) {
         syscall(SYS_close, fd);
         return socket(AF_UNIX, SOCK_DGRAM, 0);
       },
       true},
      {"raw close, left free",
       [](int fd, const char *) {
         syscall(SYS_close, fd);
         return -1;
       },
       false},
  };
  const char *virtual_paths[] = {kSpidev, "/sys/class/gpio/export"};
  for (const Way &w : ways) {
    for (const char *vpath : virtual_paths) {
      SCOPED_TRACE(std::string(w.how) + ", " + vpath);
      int fd = open(vpath, vpath == kSpidev ? O_RDWR : O_WRONLY);
      ASSERT_GE(fd, 0);
      int now = w.reuse(fd, path);
      if (now < 0) {
        errno = 0;
        char c;
        EXPECT_EQ(read(fd, &c, 1), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(close(fd), -1);
        continue;
      }
      ASSERT_EQ(now, fd) << "the kernel gave the lowest free number";
      if (w.wrapped) {
        uint8_t mode;
        errno = 0;
        EXPECT_EQ(ioctl(fd, SPI_IOC_RD_MODE, &mode), -1) << "the kernel's file, not the board's spidev";
        EXPECT_EQ(errno, ENOTTY);
      }
      struct stat st;
      ASSERT_EQ(fstat(fd, &st), 0);
      if (S_ISSOCK(st.st_mode)) {
        uint8_t mode;
        EXPECT_EQ(ioctl(fd, SPI_IOC_RD_MODE, &mode), -1) << "a socket is no spidev";
        EXPECT_NE(errno, 0);
      } else {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        char buf[32] = {0};
        EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
        EXPECT_EQ(read(fd, buf, sizeof buf), 10);
        EXPECT_STREQ(buf, "real file\n");
      }
      EXPECT_EQ(close(fd), 0);
      errno = 0;
      EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "close reached the kernel";
    }
  }
  unlink(path);
}

TEST_F(Interpose, DescriptorsBeyondTheFlatTableWorkToo) {
  const int high = 4100;
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < static_cast<rlim_t>(high + 16))
    GTEST_SKIP() << "the descriptor limit is too low here";
  struct rlimit old = lim;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < static_cast<rlim_t>(high + 16)) lim.rlim_cur = high + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  // Fill every low number so that the board's next descriptor is high.
  std::vector<int> fillers;
  int fd;
  while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd < high) fillers.push_back(fd);
  if (fd >= 0) fillers.push_back(fd);
  int spi = open(kSpidev, O_RDWR);
  EXPECT_GT(spi, high);
  uint8_t bits = 0;
  EXPECT_EQ(ioctl(spi, SPI_IOC_RD_BITS_PER_WORD, &bits), 0);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(close(spi), 0);
  errno = 0;
  EXPECT_EQ(ioctl(spi, SPI_IOC_RD_BITS_PER_WORD, &bits), -1) << "gone from the table";
  EXPECT_EQ(errno, EBADF);
  for (int f : fillers) close(f);
  setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(Interpose, CloseOnExecIsTheCallersChoice) {
  int with = open(kSpidev, O_RDWR | O_CLOEXEC);
  EXPECT_EQ(vboard_count(VBOARD_CNT_OPEN_INHERITABLE), 0u);
  int without = open(kSpidev, O_RDWR);
  EXPECT_EQ(vboard_count(VBOARD_CNT_OPEN_INHERITABLE), 1u);
  EXPECT_EQ(fcntl(with, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(without, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(ioctl(without, FIOCLEX), 0);
  EXPECT_EQ(fcntl(without, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(with);
  close(without);
}

TEST_F(Interpose, ErrnoIsKeptWhenACallSucceeds) {
  Bus bus;
  bus.open_all();
  errno = EXDEV;
  bus.read_reg(0x42);
  uint8_t mode;
  ioctl(bus.spi, SPI_IOC_RD_MODE, &mode);
  int fd = open(line_path(kNss, "value").c_str(), O_RDONLY);
  char buf[4];
  read(fd, buf, sizeof buf);
  close(fd);
  EXPECT_EQ(errno, EXDEV);
  bus.close_all();
}

TEST_F(Interpose, AResetLeavesOpenDescriptorsStaleButClosable) {
  int spi = spi_open_configured();
  vboard_reset();
  uint8_t mode;
  errno = 0;
  EXPECT_EQ(ioctl(spi, SPI_IOC_RD_MODE, &mode), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(close(spi), 0);
}

TEST_F(Interpose, TheTraceKeepsItsLastEventsOrNone) {
  struct Case {
    const char *max;
    std::vector<std::string> kept;
  };
  const Case cases[] = {{"3", {"2", "3", "4"}}, {"0", {}}};
  for (const Case &c : cases) {
    setenv("VOSTEL_SIM_TRACE_MAX", c.max, 1);
    vboard_reset();
    for (int i = 0; i < 5; i++) sysfs_write("/sys/class/gpio/export", std::to_string(i));
    std::vector<std::string> got;
    for (const vboard_event &ev : events(VBOARD_EV_GPIO_WRITE)) got.push_back(std::string(ev.data, ev.len));
    EXPECT_EQ(got, c.kept) << "VOSTEL_SIM_TRACE_MAX=" << c.max;
    EXPECT_EQ(vboard_count(VBOARD_CNT_WRITE), 5u) << "counters count on";
  }
  unsetenv("VOSTEL_SIM_TRACE_MAX");
  vboard_reset();
}

TEST_F(Interpose, ManyThreadsUseTheBoardAtOnce) {
  ASSERT_GT(sysfs_write("/sys/class/gpio/export", "22"), 0);
  const int threads = 4, rounds = 200;
  std::atomic<int> failures(0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      for (int i = 0; i < rounds; i++) {
        if (sysfs_read(line_path(22, "value")) != "0\n") failures++;
        int spi = open(kSpidev, O_RDWR);
        uint8_t bits = 0;
        if (spi < 0 || ioctl(spi, SPI_IOC_RD_BITS_PER_WORD, &bits) != 0 || bits != 8) failures++;
        close(spi);
      }
    });
  for (std::thread &t : pool) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(vboard_count(VBOARD_CNT_OPEN), 1u + 2u * threads * rounds);
  EXPECT_EQ(vboard_count(VBOARD_CNT_CLOSE), 1u + 2u * threads * rounds);
}

TEST_F(Interpose, AForkedChildHasAWorkingBoard) {
  Bus bus;
  bus.open_all();
  // Another thread keeps the board busy while we fork.
  std::atomic<bool> stop(false);
  std::thread busy([&] {
    while (!stop) vboard_peek(0x42);
  });
  // A value file notified since its open: pending in the parent.
  ASSERT_GT(sysfs_write("/sys/class/gpio/export", "4"), 0);
  int dio0 = open(line_path(kDio0, "value").c_str(), O_RDONLY);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child: the inherited descriptors and the board still work, and
    // reading the inherited value file does not touch the parent's.
    char buf[4];
    int ok = bus.read_reg(0x42) == 0x12 && sysfs_write("/sys/class/gpio/export", "22") == 2 &&
             vboard_line_exported(22) == 1 && read(dio0, buf, sizeof buf) == 2;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  stop = true;
  busy.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(vboard_line_exported(22), 0) << "the child's board is its own";
  struct pollfd p = {dio0, POLLPRI, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1) << "the child's read left the parent's file notified";
  close(dio0);
  bus.close_all();
}

}  // namespace
