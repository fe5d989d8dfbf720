// GPIO lines through sysfs.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "gpio_faces.h"

namespace {

const char kExport[] = "/sys/class/gpio/export";
const char kUnexport[] = "/sys/class/gpio/unexport";
const int kPathSize = 80;            // longest path, for any int, is 41 characters
const int kOpenAttempts = 100;       // udev may need some ms to hand over a new line
const useconds_t kOpenRetryUsecs = 1000;

// Takes a result that is not examined; unlike a cast to void, this also
// satisfies libc's warn_unused_result under _FORTIFY_SOURCE.
void not_examined(ssize_t) {}

void line_path(char *fn, int pin, const char *attr) {
  snprintf(fn, kPathSize, "/sys/class/gpio/gpio%d/%s", pin, attr);
}

// Every file of a line is opened close-on-exec: a program the process
// starts must not inherit the lines.
int open_cloexec(const char *fn, int mode) { return open(fn, mode | O_CLOEXEC); }

// Writes the line number's digits, without newline or terminator.
void write_pin_number(int fd, int pin) {
  char digits[16];
  int n = snprintf(digits, sizeof digits, "%d", pin);
  not_examined(write(fd, digits, (size_t)n));
}

// Writes a text without its terminator; the result is not examined.
void write_text(int fd, const char *text) { not_examined(write(fd, text, strlen(text))); }

int export_line(int pin) {
  int fd = open_cloexec(kExport, O_WRONLY);
  if (fd < 0) return fd;
  write_pin_number(fd, pin);
  close(fd);
  return 0;
}

// Reads and discards what the value file holds, which also acknowledges a
// pending edge.
void drain(int fd, char *buf) {
  lseek(fd, 0, SEEK_SET);
  not_examined(read(fd, buf, kPathSize));
}

int set_edge(int pin, int rising) {
  char fn[kPathSize];
  line_path(fn, pin, "edge");
  int fd = open_cloexec(fn, O_WRONLY);
  if (fd < 0) return fd;
  write_text(fd, rising ? "rising" : "falling");
  close(fd);
  return 0;
}

}  // namespace

int try_open(const char *fn, int mode) {
  int fd = -1;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    fd = open_cloexec(fn, mode);
    if (fd >= 0) return fd;
    usleep(kOpenRetryUsecs);
  }
  return fd;
}

int gpio_open(int pin, int output) {
  char fn[kPathSize];
  line_path(fn, pin, "value");
  if (access(fn, F_OK) != 0) {
    int res = export_line(pin);
    if (res < 0) return res;
  }
  line_path(fn, pin, "direction");
  int fd = try_open(fn, O_WRONLY);
  if (fd < 0) return fd;
  write_text(fd, output ? "out" : "in");
  close(fd);
  line_path(fn, pin, "value");
  return try_open(fn, output ? O_WRONLY : O_RDONLY);
}

int gpio_close(int pin, int fd) {
  (void)close(fd);
  int ufd = open_cloexec(kUnexport, O_WRONLY);
  if (ufd < 0) return ufd;
  write_pin_number(ufd, pin);
  close(ufd);
  return 1;
}

void gpio_output(int fd, int val) {
  if (fd < 0) return;
  lseek(fd, 0, SEEK_SET);
  not_examined(write(fd, val ? "1" : "0", 1));
}

int gpio_input(int fd) {
  if (fd < 0) return fd;
  char c = 0;
  lseek(fd, 0, SEEK_SET);
  if (read(fd, &c, 1) != 1) return -1;
  return c == '1' ? 1 : 0;
}

int gpio_arm_edge(int pin, int fd, int rising) {
  int res = set_edge(pin, rising);
  if (res < 0) return res;
  char buf[kPathSize];
  drain(fd, buf);
  return 0;
}

int gpio_poll_edge(int fd, int timeout, int wakefd) {
  short line;
  int woken;
  int res = gpio_poll_line(fd, POLLPRI | POLLERR, timeout, wakefd, &line, &woken);
  if (res <= 0) return res;
  // An edge that came together with a wake-up is reported: the line stays
  // high until its cause is cleared, so a dropped edge never comes again.
  bool edge = (line & (POLLPRI | POLLERR)) != 0;
  if (!edge && woken) return GPIO_WOKEN;
  char buf[kPathSize];
  drain(fd, buf);
  return edge ? 1 : -1;
}

int gpio_wait(int pin, int fd, int rising, int timeout) {
  int res = gpio_arm_edge(pin, fd, rising);
  if (res < 0) return res;
  return gpio_poll_edge(fd, timeout, -1);
}
