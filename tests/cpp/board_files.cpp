// A program's file calls on the board's files as the kernel's VFS answers
// them: copied descriptors sharing one open file, directory descriptors and
// the paths relative to them, and access checks.
#include <dirent.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "board_util.h"

using namespace boardtest;

namespace {

const char kExport[] = "/sys/class/gpio/export";
const int kLine = 22;  // a header pin wired to nothing

class Files : public BoardTest {};

// A line requested through the character device, as a v2 input; the
// request's descriptor, or -errno.
int request_line(int offset) {
  int chip = open("/dev/gpiochip0", O_RDONLY | O_CLOEXEC);
  if (chip < 0) return -errno;
  struct gpio_v2_line_request req;
  memset(&req, 0, sizeof req);
  req.offsets[0] = static_cast<uint32_t>(offset);
  req.num_lines = 1;
  req.config.flags = GPIO_V2_LINE_FLAG_INPUT;
  int r = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
  int err = errno;
  close(chip);
  return r < 0 ? -err : req.fd;
}

// The ways of copying a descriptor, each giving a number other than `fd`.
struct Copier {
  const char *name;
  int (*copy)(int fd);
};
const Copier kCopiers[] = {
    {"dup", [](int fd) { return dup(fd); }},
    {"dup2", [](int fd) { return dup2(fd, 40); }},
    {"dup3", [](int fd) { return dup3(fd, 41, O_CLOEXEC); }},
    {"F_DUPFD", [](int fd) { return fcntl(fd, F_DUPFD, 50); }},
    {"F_DUPFD_CLOEXEC", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 60); }},
};

TEST_F(Files, ACopyIsTheSameOpenFileWithOnePosition) {
  ASSERT_EQ(sysfs_write(kExport, std::to_string(kLine)), 2);
  for (const Copier &c : kCopiers) {
    SCOPED_TRACE(c.name);
    int fd = open(line_path(kLine, "direction").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int copy = c.copy(fd);
    ASSERT_GE(copy, 0) << strerror(errno);
    ASSERT_NE(copy, fd);
    char buf[8];
    ASSERT_EQ(read(fd, buf, 1), 1);  // "i" of "in\n": the copy reads on from there
    ASSERT_EQ(read(copy, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "n\n");
    EXPECT_EQ(lseek(copy, 0, SEEK_CUR), 3);
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(lseek(copy, 0, SEEK_CUR), 0);
    EXPECT_EQ(write(copy, "out", 3), 3);
    EXPECT_EQ(sysfs_read(line_path(kLine, "direction")), "out\n");
    EXPECT_EQ(fcntl(copy, F_GETFL) & O_ACCMODE, O_RDWR);
    struct stat a, b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(fstat(copy, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(write(copy, "in", 2), 2);  // the original's close leaves the copy working
    EXPECT_EQ(sysfs_read(line_path(kLine, "direction")), "in\n");
    ASSERT_EQ(close(copy), 0);
    EXPECT_EQ(close(copy), -1);
    EXPECT_EQ(errno, EBADF);
  }
}

// A shell's redirection: open, dup2 onto 1, close; the builtin writes to 1.
TEST_F(Files, WritesThroughACopyMadeOverAnotherDescriptorReachTheFile) {
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  int fd = open(kExport, O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 1), 1);
  ASSERT_EQ(close(fd), 0);
  ssize_t n = write(1, "22\n", 3);
  int err = errno;
  ssize_t bad = write(1, "99999\n", 6);
  int bad_err = errno;
  ASSERT_EQ(dup2(saved, 1), 1);  // over the board's last number: the file is closed
  close(saved);
  EXPECT_EQ(n, 3) << strerror(err);
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(bad_err, EINVAL);
  EXPECT_EQ(sysfs_read(line_path(kLine, "direction")), "in\n");
}

// stdout's stream, as a shell's builtin echo writes through it.
TEST_F(Files, StdoutOnABoardFileIsHandedToTheBoardAtFflush) {
  fflush(stdout);
  int saved = dup(1);
  int fd = open(kExport, O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 1), 1);
  close(fd);
  printf("%d\n", kLine);  // line buffered on a terminal: held until fflush here
  int ok = fflush(stdout);
  printf("nonsense\n");
  int refused = fflush(stdout);
  int err = errno;
  bool error_seen = ferror(stdout);
  clearerr(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(refused, EOF);
  EXPECT_EQ(err, EINVAL);
  EXPECT_TRUE(error_seen);
  EXPECT_EQ(sysfs_read(line_path(kLine, "direction")), "in\n");
}

// The kernel releases a file at its last close: a line request's lines stay
// held while a copy of its descriptor is open.
TEST_F(Files, TheLastCopysCloseReleasesTheFile) {
  int req = request_line(kLine);
  ASSERT_GE(req, 0);
  int copy = fcntl(req, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(copy, 0);
  ASSERT_EQ(close(req), 0);
  EXPECT_EQ(sysfs_write(kExport, std::to_string(kLine)), -EBUSY);
  struct gpio_v2_line_values v = {0, 1};
  EXPECT_EQ(ioctl(copy, GPIO_V2_LINE_GET_VALUES_IOCTL, &v), 0);
  ASSERT_EQ(close(copy), 0);
  EXPECT_EQ(sysfs_write(kExport, std::to_string(kLine)), 2);
}

TEST_F(Files, ACopyOverACopyOfTheSameFileKeepsIt) {
  int fd = open(kSpidev, O_RDWR);
  ASSERT_GE(fd, 0);
  int copy = dup(fd);
  ASSERT_EQ(dup2(fd, copy), copy);
  ASSERT_EQ(dup2(copy, copy), copy);
  uint8_t mode;
  EXPECT_EQ(ioctl(copy, SPI_IOC_RD_MODE, &mode), 0);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(ioctl(copy, SPI_IOC_RD_MODE, &mode), 0);
  ASSERT_EQ(close(copy), 0);
  EXPECT_EQ(ioctl(copy, SPI_IOC_RD_MODE, &mode), -1);
  EXPECT_EQ(errno, EBADF);
}

// poll and an edge reach every number of a value file.
TEST_F(Files, ACopyOfAValueFileWaitsForTheSameEdges) {
  ASSERT_EQ(sysfs_write(kExport, std::to_string(kLine)), 2);
  ASSERT_GT(sysfs_write(line_path(kLine, "edge"), "both"), 0);
  int fd = open(line_path(kLine, "value").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int copy = dup(fd);
  char buf[4];
  ASSERT_EQ(read(copy, buf, sizeof buf), 2);  // one read catches both up
  struct pollfd p[2] = {{fd, POLLPRI, 0}, {copy, POLLPRI, 0}};
  EXPECT_EQ(poll(p, 2, 0), 0);
  vboard_line_drive(kLine, 1);
  EXPECT_EQ(poll(p, 2, 1000), 2);
  EXPECT_TRUE(p[0].revents & POLLPRI);
  EXPECT_TRUE(p[1].revents & POLLPRI);
  close(fd);
  close(copy);
}

}  // namespace
