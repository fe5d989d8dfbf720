// A program's file calls on the board's files as the kernel's VFS answers
// them: copied descriptors sharing one open file, directory descriptors and
// the paths relative to them, and access checks.
#include <dirent.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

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
    ASSERT_EQ(ioctl(fd, FIONCLEX), 0);  // close-on-exec is each number's own
    ASSERT_EQ(ioctl(copy, FIOCLEX), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    EXPECT_EQ(fcntl(copy, F_GETFD), FD_CLOEXEC);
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

namespace {

const char kClassDir[] = "/sys/class/gpio";
const char kChipDev[] = "/sys/devices/platform/soc/3f200000.gpio/gpiochip0";

ino_t inode_of(const char *path, int flags = 0) {
  struct stat st;
  return fstatat(AT_FDCWD, path, &st, flags) == 0 ? st.st_ino : 0;
}

// find, cp -r, os.fwalk: every call relative to the directory they opened.
TEST_F(Files, CallsRelativeToABoardDirectoryReachItsEntries) {
  int dir = open(kClassDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct stat st;
  ASSERT_EQ(fstatat(dir, "gpiochip0", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(fstatat(dir, "gpiochip0", &st, 0), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  char text[128];
  ssize_t n = readlinkat(dir, "gpiochip0", text, sizeof text);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "../../devices/platform/soc/3f200000.gpio/gpio/gpiochip0");
  EXPECT_EQ(faccessat(dir, "export", W_OK, 0), 0);
  int fd = openat(dir, "export", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "22", 2), 2);
  close(fd);
  int chip = openat(dir, "gpiochip0", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  EXPECT_EQ(chip, -1);  // find's way down refuses the link, as the kernel does
  EXPECT_EQ(errno, ELOOP);
  chip = openat(dir, "gpiochip0", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(chip, 0);
  fd = openat(chip, "ngpio", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(read(fd, text, sizeof text), 3);
  EXPECT_EQ(std::string(text, 3), "54\n");
  close(fd);
  fd = openat(dir, "gpio22/../gpio22/direction", O_RDONLY);  // gpio22/..: the chip's gpio directory
  EXPECT_GE(fd, 0);
  close(fd);
  DIR *d = fdopendir(openat(chip, "power", O_RDONLY | O_DIRECTORY));
  ASSERT_NE(d, nullptr);
  closedir(d);
  EXPECT_EQ(openat(dir, "missing", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  close(chip);
  close(dir);
}

// ls -la stats "..", which may leave the board's tree for the host's.
TEST_F(Files, DotDotLeadsWhereTheKernelsWalkWould) {
  EXPECT_EQ(inode_of("/sys/class/gpio/gpiochip0/.."), inode_of("/sys/devices/platform/soc/3f200000.gpio/gpio"));
  EXPECT_EQ(inode_of("/sys/class/gpio/gpiochip0/../", AT_SYMLINK_NOFOLLOW),
            inode_of("/sys/devices/platform/soc/3f200000.gpio/gpio"));
  EXPECT_EQ(inode_of("/sys/bus/gpio/./devices/gpiochip0/."), inode_of(kChipDev));
  struct stat host, via;
  ASSERT_EQ(lstat("/sys", &host), 0);
  ASSERT_EQ(lstat("/sys/class/gpio/../..", &via), 0) << strerror(errno);  // the host's /sys
  EXPECT_EQ(host.st_ino, via.st_ino);
  EXPECT_EQ(host.st_dev, via.st_dev);
  char *real = realpath("/sys/class/gpio/gpiochip0/../..", nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_STREQ(real, "/sys/devices/platform/soc/3f200000.gpio");
  free(real);
}

TEST_F(Files, FchdirIntoTheBoardMakesRelativePathsItsOwn) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  int keep = open(".", O_RDONLY | O_DIRECTORY);
  int dir = open(kChipDev, O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(fchdir(dir), 0);
  char here[256];
  EXPECT_STREQ(getcwd(here, sizeof here), kChipDev);
  EXPECT_EQ(getcwd(here, 4), nullptr);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(sysfs_read("dev").substr(0, 4), "254:");
  EXPECT_EQ(access("subsystem/devices", X_OK), 0);
  ASSERT_EQ(chdir("driver"), 0);  // a link: the working directory is where it leads
  EXPECT_STREQ(getcwd(here, sizeof here), "/sys/bus/gpio/drivers/gpio_stub_drv");
  ASSERT_EQ(chdir(".."), 0);
  EXPECT_STREQ(getcwd(here, sizeof here), "/sys/bus/gpio/drivers");
  EXPECT_EQ(chdir("missing"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fchdir(open("/dev/spidev0.0", O_RDONLY | O_PATH)), -1);
  EXPECT_EQ(errno, ENOTDIR);
  ASSERT_EQ(fchdir(keep), 0);  // back to the host's directory
  char after[4096];
  EXPECT_STREQ(getcwd(after, sizeof after), before);
  EXPECT_EQ(open("dev", O_RDONLY), -1);
  close(keep);
  close(dir);
}

TEST_F(Files, OPathOpensAPlaceAndNoFile) {
  int fd = open(kExport, O_PATH | O_CLOEXEC);  // no show operation: no matter for O_PATH
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(write(fd, "22", 2), -1);
  EXPECT_EQ(errno, EBADF);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0200));
  close(fd);
  fd = open("/sys/class/gpio/gpiochip0", O_PATH | O_NOFOLLOW);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  close(fd);
  fd = open("/dev/gpiochip0", O_PATH);
  ASSERT_GE(fd, 0);
  struct gpiochip_info info;
  EXPECT_EQ(ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(read(fd, &c, 1), -1);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  close(fd);
  fd = open(kClassDir, O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int in = openat(fd, "gpiochip0/label", O_RDONLY);
  EXPECT_GE(in, 0);
  close(in);
  close(fd);
}

// chmod -R: kernfs keeps the mode root gave a node, under every spelling,
// until the node goes.
TEST_F(Files, ChmodSticksToTheNodeUntilItGoes) {
  ASSERT_EQ(sysfs_write(kExport, std::to_string(kLine)), 2);
  ASSERT_EQ(chmod(line_path(kLine, "value").c_str(), 0600), 0);
  int dir = open(kClassDir, O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(fchmodat(dir, "gpiochip0/label", 0400, 0), 0);
  EXPECT_EQ(fchmodat(dir, "gpiochip0", 0700, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  close(dir);
  struct stat st;
  ASSERT_EQ(stat("/sys/devices/platform/soc/3f200000.gpio/gpio/gpiochip0/label", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  int fd = open(line_path(kLine, "value").c_str(), O_RDONLY);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fchmod(fd, 0644), 0);
  close(fd);
  ASSERT_EQ(chmod(line_path(kLine, "value").c_str(), 0600), 0);
  ASSERT_GT(sysfs_write("/sys/class/gpio/unexport", std::to_string(kLine)), 0);
  ASSERT_EQ(sysfs_write(kExport, std::to_string(kLine)), 2);
  ASSERT_EQ(stat(line_path(kLine, "value").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(chmod("/sys/class/gpio/missing", 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A shell's `[ -w file ]` asks with AT_EACCESS; root reads and writes
// anything and runs only what has an execute bit.
TEST_F(Files, AccessChecksAnswerAsTheKernelDoes) {
  struct Row {
    const char *path;
    int mode;
    int err;  // 0: allowed
  };
  const Row rows[] = {
      {kExport, W_OK, 0},
      {kExport, R_OK, 0},
      {kExport, X_OK, EACCES},
      {kClassDir, R_OK | X_OK, 0},
      {"/sys/class/gpio/gpiochip0/base", W_OK, 0},
      {"/dev/gpiochip0", R_OK | W_OK, 0},
      {"/dev/gpiochip0", X_OK, EACCES},
      {"/dev/spidev0.0", W_OK, 0},
      {"/sys/class/gpio/gpio22", F_OK, ENOENT},
  };
  if (geteuid() != 0) GTEST_SKIP() << "the rows are root's";
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.mode));
    int want = r.err ? -1 : 0;
    errno = 0;
    EXPECT_EQ(faccessat(AT_FDCWD, r.path, r.mode, AT_EACCESS), want);
    EXPECT_EQ(errno, r.err);
    EXPECT_EQ(faccessat(AT_FDCWD, r.path, r.mode, 0), want);
    EXPECT_EQ(eaccess(r.path, r.mode), want);
    EXPECT_EQ(euidaccess(r.path, r.mode), want);
    EXPECT_EQ(access(r.path, r.mode), want);
  }
  EXPECT_EQ(faccessat(AT_FDCWD, kExport, 8, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace

namespace {

std::vector<std::string> names_in(const char *dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir);
  if (!d) return out;
  while (struct dirent *e = readdir(d)) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// What reading each of the driver core's own files gives, and its mode.
TEST_F(Files, TheDriverCoresFilesAreThere) {
  ASSERT_EQ(sysfs_write(kExport, std::to_string(kLine)), 2);
  struct Row {
    std::string path;
    const char *text;  // nullptr: reading fails with EIO, or is refused (write-only)
    mode_t mode;
  };
  const std::string line_power = line_path(kLine, "power/");
  const std::string chip_power = std::string(kChipDev) + "/power/";
  const Row rows[] = {
      {chip_power + "control", "auto\n", 0644},
      {chip_power + "async", "disabled\n", 0644},
      {chip_power + "runtime_enabled", "disabled\n", 0444},
      {chip_power + "runtime_usage", "0\n", 0444},
      {chip_power + "runtime_active_kids", "0\n", 0444},
      {chip_power + "runtime_status", "unsupported\n", 0444},
      {chip_power + "runtime_active_time", "0\n", 0444},
      {chip_power + "runtime_suspended_time", "0\n", 0444},
      {chip_power + "autosuspend_delay_ms", nullptr, 0644},
      {line_power + "control", "auto\n", 0644},
      {"/sys/class/gpio/gpiochip0/power/runtime_status", "unsupported\n", 0444},
      {"/sys/bus/gpio/drivers_autoprobe", "1\n", 0644},
      {"/sys/bus/gpio/drivers_probe", nullptr, 0200},
      {"/sys/bus/gpio/uevent", nullptr, 0200},
      {"/sys/bus/gpio/drivers/gpio_stub_drv/bind", nullptr, 0200},
      {"/sys/bus/gpio/drivers/gpio_stub_drv/unbind", nullptr, 0200},
      {"/sys/bus/gpio/drivers/gpio_stub_drv/uevent", nullptr, 0200},
      {std::string(kChipDev) + "/uevent", "MAJOR=254\nMINOR=0\nDEVNAME=gpiochip0\nDRIVER=gpio_stub_drv\n", 0644},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    struct stat st;
    ASSERT_EQ(stat(r.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | r.mode);
    if (r.text) {
      EXPECT_EQ(sysfs_read(r.path), r.text);
    } else {
      std::string got = sysfs_read(r.path);
      EXPECT_EQ(got, "error " + std::to_string(r.mode == 0200 ? EACCES : EIO));
    }
  }
  EXPECT_EQ(names_in(line_power.c_str()),
            (std::vector<std::string>{".", "..", "async", "autosuspend_delay_ms", "control", "runtime_active_kids",
                                      "runtime_active_time", "runtime_enabled", "runtime_status",
                                      "runtime_suspended_time", "runtime_usage"}));
  EXPECT_TRUE(has(names_in("/sys/bus/gpio"), "drivers_probe"));
  EXPECT_TRUE(has(names_in("/sys/bus/gpio/drivers/gpio_stub_drv"), "unbind"));
  EXPECT_EQ(sysfs_write(chip_power + "control", "on\n"), 3);
  EXPECT_EQ(sysfs_read(chip_power + "control"), "on\n");
  EXPECT_EQ(sysfs_read(chip_power + "runtime_enabled"), "disabled & forbidden\n");
  EXPECT_EQ(sysfs_read(chip_power + "runtime_usage"), "1\n");
  EXPECT_EQ(sysfs_read(line_power + "control"), "auto\n");
  EXPECT_EQ(sysfs_write(chip_power + "control", "off"), -EINVAL);
  EXPECT_EQ(sysfs_write(chip_power + "autosuspend_delay_ms", "100"), -EIO);
  EXPECT_EQ(sysfs_write("/sys/bus/gpio/drivers_probe", "gpiochip0\n"), 10);
  EXPECT_EQ(sysfs_write("/sys/bus/gpio/drivers_probe", "gpiochip9"), -ENODEV);
  EXPECT_EQ(sysfs_write("/sys/bus/gpio/uevent", "change"), 6);
}

// Unbinding gpiolib's stub driver takes its link and DRIVER= away; the chip's
// device stays.
TEST_F(Files, TheStubDriverUnbindsAndBindsAgain) {
  const char kBind[] = "/sys/bus/gpio/drivers/gpio_stub_drv/bind";
  const char kUnbind[] = "/sys/bus/gpio/drivers/gpio_stub_drv/unbind";
  EXPECT_EQ(sysfs_write(kBind, "gpiochip0"), -EBUSY);
  EXPECT_EQ(sysfs_write(kUnbind, "gpiochip0\n"), 10);
  EXPECT_EQ(sysfs_write(kUnbind, "gpiochip0"), -ENODEV);
  EXPECT_FALSE(has(names_in("/sys/bus/gpio/drivers/gpio_stub_drv"), "gpiochip0"));
  struct stat st;
  EXPECT_EQ(lstat((std::string(kChipDev) + "/driver").c_str(), &st), -1);
  EXPECT_EQ(sysfs_read(std::string(kChipDev) + "/uevent"), "MAJOR=254\nMINOR=0\nDEVNAME=gpiochip0\n");
  EXPECT_GE(open("/dev/gpiochip0", O_RDONLY | O_CLOEXEC), 0);
  EXPECT_EQ(sysfs_write(kBind, "gpiochip0"), 9);
  EXPECT_TRUE(has(names_in("/sys/bus/gpio/drivers/gpio_stub_drv"), "gpiochip0"));
}

TEST_F(Files, DirectoriesCountTheirSubdirectoriesInTheirLinks) {
  struct stat st;
  ASSERT_EQ(stat(kChipDev, &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);  // ".", its parent's entry, power/
  ASSERT_EQ(sysfs_write(kExport, std::to_string(kLine)), 2);
  ASSERT_EQ(stat(kChipDev, &st), 0);
  EXPECT_EQ(st.st_nlink, 4u);  // and gpio/, while a line is exported
  ASSERT_EQ(stat("/sys/bus/gpio", &st), 0);
  EXPECT_EQ(st.st_nlink, 4u);
  ASSERT_EQ(stat(line_path(kLine, "power").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(stat(kClassDir, &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);  // its entries are links
}

TEST_F(Files, CreatingInTheBoardsTreeFailsAsSysfsDoes) {
  EXPECT_EQ(open("/sys/class/gpio/new", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(open("/sys/class/gpio/gpio99/new", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open("/sys/bus/gpio/devices/gpiochip0/nothing/new", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Files, DevCharListsTheChipsNumbersAmongTheHosts) {
  std::vector<std::string> names = names_in("/sys/dev/char");
  EXPECT_TRUE(has(names, "254:0"));
  char text[128];
  ssize_t n = readlink("/sys/dev/char/254:0", text, sizeof text);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "../../devices/platform/soc/3f200000.gpio/gpiochip0");
  int fd = open("/sys/dev/char", O_RDONLY | O_DIRECTORY);  // find's way: getdents64 on the host's descriptor
  ASSERT_GE(fd, 0);
  alignas(struct dirent64) char buf[8192];
  bool seen = false;
  ssize_t got;
  while ((got = getdents64(fd, buf, sizeof buf)) > 0)
    for (ssize_t at = 0; at < got;) {
      const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + at);
      seen = seen || (std::string(d->d_name) == "254:0" && d->d_type == DT_LNK);
      at += d->d_reclen;
    }
  close(fd);
  EXPECT_TRUE(seen);
}

// libgpiod 1.6 resolves the link with realpath, then stats and opens what it names.
TEST_F(Files, AChipOpensThroughAHostsSymbolicLink) {
  char dir[] = "/tmp/vostel-link-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/radio-gpio", hop = std::string(dir) + "/hop";
  ASSERT_EQ(symlink("/dev/gpiochip0", hop.c_str()), 0);
  ASSERT_EQ(symlink("hop", link.c_str()), 0);
  int fd = open(link.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct gpiochip_info info;
  ASSERT_EQ(ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
  EXPECT_STREQ(info.name, "gpiochip0");
  close(fd);
  char *real = realpath(link.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_STREQ(real, "/dev/gpiochip0");
  free(real);
  EXPECT_EQ(open(link.c_str(), O_RDWR | O_NOFOLLOW), -1);
  unlink(link.c_str());
  unlink(hop.c_str());
  rmdir(dir);
}

}  // namespace
