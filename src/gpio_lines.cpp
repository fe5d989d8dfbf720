// The line operations over the two interfaces, and how a line is found.
//
// Finding the chips, at bring-up. Legacy sysfs lists each GPIO chip as
// /sys/class/gpio/gpiochipB (B its base, with files base, ngpio, label).
// A kernel without legacy sysfs GPIO has no such entries; its chips are the
// /dev/gpiochipN, whose chip-info ioctl gives the label and the number of
// lines but no base: there a line is named by chip and offset only.
//
// Header numbers. Kernels from 6.6 on number the SoC's pins from 512 (Pi 0
// to 4) or 571 (Pi 5) rather than from 0, so the numbers printed on header
// diagrams no longer name a line. A number that no chip covers is therefore
// taken as an offset on the header chip: the one chip whose label names a
// pin controller known to carry the whole 40-pin header. With none, or more
// than one, nothing is translated. A number that some chip covers is used
// as it is, so kernel numbers keep working where sysfs shows the bases. On
// the character device alone no base is known, so a number is a header
// offset or nothing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "gpio_faces.h"

namespace {

const char kSysfsRoot[] = "/sys/class/gpio";
const char kSysfsExport[] = "/sys/class/gpio/export";
const char kChipPrefix[] = "gpiochip";
const int kMaxChips = 32;        // gpiochip0..31 are probed on the character device
const int kLabelSize = GPIO_MAX_NAME_SIZE;

// Pin controllers whose one chip carries the whole header, by label:
// Raspberry Pi 0 to 3, Pi 4 and 400, Pi 5 (the RP1 south bridge), and the
// Allwinner H6/H616/H618 and H3/H5/A64 main pin controllers. Rockchip SoCs
// split the header over several 32-line banks (gpio0..gpio4): no single
// chip stands for it, so their kernel numbers must be given.
const char *const kHeaderLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1",
                                     "300b000.pinctrl", "1c20800.pinctrl"};

struct Chip {
  int base;  // first kernel number (sysfs); -1 on the character device
  int ngpio;
  int dev;   // N of /dev/gpiochipN (character device); -1 in sysfs
  char label[kLabelSize];
};

// The chips found. Written by gpio_lines_setup, read by gpio_line_open,
// gpio_line_close and gpio_line_number: all of them run in the driver's
// bring-up and shutdown (under its lifecycle lock), never beside a wait,
// which uses only what a line kept when it was opened.
Chip __chips[kMaxChips];
int __chip_count = 0;

// Each open line, kept from gpio_line_open to gpio_line_close: its
// descriptor and its kernel number (sysfs), so that arming an edge, which
// runs on any thread that waits, never looks in the chip table. `fd` is
// -1 in a free slot; a slot is filled (number first) and freed by bring-up
// and shutdown only, and read by any thread through the atomics.
const int kMaxOpenLines = 8;
struct OpenLine {
  std::atomic<int> fd{-1};
  std::atomic<int> number{-1};
};
OpenLine __open_lines[kMaxOpenLines];

// The signals blocked while this thread polls a line (gpio_waits_block).
thread_local const sigset_t *t_wait_mask = nullptr;

struct Face {
  int (*open)(int number, int chip, int offset, int output);
  void (*set)(int fd, int val);
  int (*arm)(int number, int fd);
  int (*wait)(int fd, int timeout, int wakefd);
  int (*close)(int number, int fd);
};

int sysfs_open(int number, int, int, int output) { return gpio_open(number, output); }
int sysfs_arm(int number, int fd) { return gpio_arm_edge(number, fd, 1); }
int sysfs_close(int number, int fd) { return gpio_close(number, fd); }

int cdev_open(int, int chip, int offset, int output) {
  if (chip < 0) return -1;  // on no chip the character device offers
  return gpio_cdev_open(chip, offset, output);
}
int cdev_arm(int, int fd) { return gpio_cdev_arm(fd); }
int cdev_close(int, int fd) { return gpio_cdev_close(fd); }

const Face kSysfsFace = {sysfs_open, gpio_output, sysfs_arm, gpio_poll_edge, sysfs_close};
const Face kCdevFace = {cdev_open, gpio_cdev_set, cdev_arm, gpio_cdev_wait, cdev_close};

std::atomic<const Face *> __face{&kSysfsFace};

// Reads a small sysfs attribute into `buf` without its newline; false when
// it cannot be read.
bool read_attr(const char *dir, const char *name, char *buf, size_t size) {
  char fn[96];
  snprintf(fn, sizeof fn, "%s/%s/%s", kSysfsRoot, dir, name);
  int fd = open(fn, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  buf[strcspn(buf, "\n")] = 0;
  return true;
}

bool read_int_attr(const char *dir, const char *name, int *out) {
  char buf[24];
  if (!read_attr(dir, name, buf, sizeof buf)) return false;
  char *end;
  long v = strtol(buf, &end, 10);
  if (end == buf || *end || v < 0 || v > 1 << 24) return false;
  *out = (int)v;
  return true;
}

void add_sysfs_chip(const char *name) {
  if (__chip_count >= kMaxChips) return;
  Chip &c = __chips[__chip_count];
  if (!read_int_attr(name, "base", &c.base) || !read_int_attr(name, "ngpio", &c.ngpio)) return;
  if (!read_attr(name, "label", c.label, sizeof c.label)) c.label[0] = 0;
  c.dev = -1;
  __chip_count++;
}

// The gpiochipB entries of /sys/class/gpio. The directory is read with
// getdents64 on a descriptor of its own, so nothing is allocated.
void list_sysfs_chips() {
  int fd = open(kSysfsRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(struct dirent64) char buf[2048];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + pos);
      if (d->d_reclen == 0) break;
      pos += d->d_reclen;
      if (strncmp(d->d_name, kChipPrefix, sizeof kChipPrefix - 1) == 0) add_sysfs_chip(d->d_name);
    }
  }
  close(fd);
}

// The /dev/gpiochipN that answer the chip-info ioctl. Whether any exists
// at all (opened, or refused to us: then bring-up fails on the line, not
// for want of an interface).
bool list_cdev_chips() {
  bool any = false;
  for (int dev = 0; dev < kMaxChips; dev++) {
    char fn[32];
    snprintf(fn, sizeof fn, "/dev/gpiochip%d", dev);
    int fd = open(fn, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) any = true;
      continue;
    }
    any = true;
    struct gpiochip_info info;
    memset(&info, 0, sizeof info);
    int res = ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
    close(fd);
    if (res < 0 || __chip_count >= kMaxChips) continue;
    Chip &c = __chips[__chip_count++];
    c.base = -1;
    c.ngpio = (int)info.lines;
    c.dev = dev;
    memcpy(c.label, info.label, sizeof c.label);
    c.label[kLabelSize - 1] = 0;
  }
  return any;
}

bool is_header_label(const char *label) {
  for (const char *h : kHeaderLabels)
    if (strcmp(label, h) == 0) return true;
  return false;
}

const Chip *header_chip() {
  const Chip *found = nullptr;
  for (int i = 0; i < __chip_count; i++) {
    if (!is_header_label(__chips[i].label)) continue;
    if (found) return nullptr;  // two candidates: neither is taken
    found = &__chips[i];
  }
  return found;
}

const Chip *chip_covering(int number) {
  for (int i = 0; i < __chip_count; i++) {
    const Chip &c = __chips[i];
    if (c.base >= 0 && number >= c.base && number < c.base + c.ngpio) return &c;
  }
  return nullptr;
}

// Where a line named `pin` is. In sysfs: its kernel number (the number as
// given when no chip explains it; export then refuses it). On the character
// device: the chip device and offset, -1 when it is on no chip known.
struct Where {
  int number;
  int dev;
  int offset;
};

Where locate(int pin) {
  Where w = {pin, -1, -1};
  if (chip_covering(pin)) return w;  // a kernel number (sysfs only)
  const Chip *h = header_chip();
  if (h == nullptr || pin < 0 || pin >= h->ngpio) return w;
  if (h->base >= 0) w.number = h->base + pin;
  w.dev = h->dev;
  w.offset = pin;
  return w;
}

}  // namespace

int gpio_lines_setup(void) {
  __chip_count = 0;
  if (access(kSysfsExport, F_OK) == 0) {
    list_sysfs_chips();
    __face = &kSysfsFace;
    return GPIO_FACE_SYSFS;
  }
  if (!list_cdev_chips()) return -1;
  __face = &kCdevFace;
  return GPIO_FACE_CDEV;
}

namespace {

void keep_line(int fd, int number) {
  if (fd < 0) return;
  for (OpenLine &l : __open_lines) {
    if (l.fd.load() >= 0) continue;
    l.number.store(number);
    l.fd.store(fd);
    return;
  }
}

void forget_line(int fd) {
  for (OpenLine &l : __open_lines)
    if (fd >= 0 && l.fd.load() == fd) l.fd.store(-1);
}

// The kernel number a line was opened with; -1 for a descriptor not open.
int kept_number(int fd) {
  for (const OpenLine &l : __open_lines)
    if (fd >= 0 && l.fd.load() == fd) return l.number.load();
  return -1;
}

}  // namespace

int gpio_line_number(int pin) { return __face.load() == &kSysfsFace ? locate(pin).number : -1; }

int gpio_line_open(int pin, int output) {
  Where w = locate(pin);
  int fd = __face.load()->open(w.number, w.dev, w.offset, output);
  keep_line(fd, w.number);
  return fd;
}

void gpio_line_set(int fd, int val) { __face.load()->set(fd, val); }

int gpio_line_arm(int fd) { return __face.load()->arm(kept_number(fd), fd); }

int gpio_line_wait(int fd, int timeout, int wakefd) { return __face.load()->wait(fd, timeout, wakefd); }

int gpio_line_close(int pin, int fd) {
  forget_line(fd);
  return __face.load()->close(locate(pin).number, fd);
}

void gpio_waits_block(const sigset_t *mask) { t_wait_mask = mask; }

int gpio_poll_line(int fd, short events, int timeout, int wakefd, short *line, int *woken) {
  struct pollfd pfd[2];
  pfd[0].fd = fd;
  pfd[0].events = events;
  pfd[0].revents = 0;
  pfd[1].fd = wakefd;
  pfd[1].events = POLLIN;
  pfd[1].revents = 0;
  struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
  int res = ppoll(pfd, wakefd >= 0 ? 2 : 1, timeout < 0 ? nullptr : &ts, t_wait_mask);
  *line = pfd[0].revents;
  *woken = (pfd[1].revents & POLLIN) != 0;
  return res;
}
