// GPIO lines through the character device, uAPI v2.
//
// A line is requested from /dev/gpiochipN with GPIO_V2_GET_LINE_IOCTL; the
// kernel hands back a request descriptor, which is then the line: its value
// is set with one GPIO_V2_LINE_SET_VALUES_IOCTL, its edges are read from it
// as struct gpio_v2_line_event records, and closing it releases the line.
// The chip descriptor is needed only for the request.
//
// Several threads read one request: each arming takes the events caught so
// far, each wait the events that woke it. The request is made non-blocking,
// so that a read finding the queue emptied by another thread since its poll
// returns at once instead of waiting for the next edge (which, while the
// chip stands by under the driver lock, never comes).
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "gpio_faces.h"

// The kernel's uAPI, as include/uapi/linux/gpio.h has it since Linux 5.10.
// Its structs are laid out with explicit padding so that they are the same
// on 32- and 64-bit targets; a header that disagreed would build a module
// whose requests the kernel refuses, so the build stops instead.
static_assert(sizeof(struct gpiochip_info) == 68, "struct gpiochip_info");
static_assert(sizeof(struct gpio_v2_line_config) == 272, "struct gpio_v2_line_config");
static_assert(sizeof(struct gpio_v2_line_request) == 592, "struct gpio_v2_line_request");
static_assert(sizeof(struct gpio_v2_line_values) == 16, "struct gpio_v2_line_values");
static_assert(sizeof(struct gpio_v2_line_event) == 48, "struct gpio_v2_line_event");
static_assert(GPIO_GET_CHIPINFO_IOCTL == 0x8044b401u, "GPIO_GET_CHIPINFO_IOCTL");
static_assert(GPIO_V2_GET_LINE_IOCTL == 0xc250b407u, "GPIO_V2_GET_LINE_IOCTL");
static_assert(GPIO_V2_LINE_SET_VALUES_IOCTL == 0xc010b40fu, "GPIO_V2_LINE_SET_VALUES_IOCTL");
static_assert(GPIO_V2_LINE_FLAG_INPUT == 1u << 2 && GPIO_V2_LINE_FLAG_OUTPUT == 1u << 3 &&
                  GPIO_V2_LINE_FLAG_EDGE_RISING == 1u << 4,
              "line flags");
static_assert(GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES == 2 && GPIO_V2_LINE_EVENT_RISING_EDGE == 1, "ids");

namespace {

const char kConsumer[] = "Vostel";
const int kEventsPerRead = 16;  // the kernel's queue holds 16 per line by default

// Reads every event the request has queued; the number of rising edges
// among them (0 when none is queued: another thread may have taken them),
// or -1 when the descriptor cannot be read. A read returns as many queued
// events as fit, so a short one means the queue is empty.
int drain_events(int fd) {
  int rising = 0;
  for (;;) {
    struct gpio_v2_line_event ev[kEventsPerRead];
    ssize_t n = read(fd, ev, sizeof ev);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return rising;
    if (n < (ssize_t)sizeof ev[0]) return rising > 0 ? rising : -1;
    for (ssize_t i = 0; i < n / (ssize_t)sizeof ev[0]; i++)
      if (ev[i].id == GPIO_V2_LINE_EVENT_RISING_EDGE) rising++;
    if (n < (ssize_t)sizeof ev) return rising;
  }
}

}  // namespace

int gpio_cdev_open(int chip, int offset, int output) {
  char fn[32];
  snprintf(fn, sizeof fn, "/dev/gpiochip%d", chip);
  int cfd = open(fn, O_RDONLY | O_CLOEXEC);
  if (cfd < 0) return cfd;
  struct gpio_v2_line_request req;
  memset(&req, 0, sizeof req);
  req.offsets[0] = (__u32)offset;
  req.num_lines = 1;
  memcpy(req.consumer, kConsumer, sizeof kConsumer);
  if (output) {
    // Requested high: chip select deselected, reset released, as the
    // chip's pull-ups hold them while nobody drives them.
    req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    req.config.num_attrs = 1;
    req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    req.config.attrs[0].attr.values = 1;
    req.config.attrs[0].mask = 1;
  } else {
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
  }
  int res = ioctl(cfd, GPIO_V2_GET_LINE_IOCTL, &req);
  close(cfd);
  if (res < 0) return res;
  // The kernel opens it close-on-exec and blocking.
  int fl = fcntl(req.fd, F_GETFL);
  if (fl < 0 || fcntl(req.fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    close(req.fd);
    return -1;
  }
  return req.fd;
}

void gpio_cdev_set(int fd, int val) {
  if (fd < 0) return;
  struct gpio_v2_line_values v;
  v.bits = val ? 1 : 0;
  v.mask = 1;
  (void)ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v);
}

int gpio_cdev_arm(int fd) {
  if (fd < 0) return fd;
  (void)drain_events(fd);
  return 0;
}

int gpio_cdev_wait(int fd, int timeout, int wakefd) {
  short line;
  int woken;
  int res = gpio_poll_line(fd, POLLIN, timeout, wakefd, &line, &woken);
  if (res <= 0) return res;
  // An edge that came together with a wake-up is reported: the next arming
  // drains the request, and the line stays high until its cause is cleared,
  // so a dropped edge never comes again.
  if (line == 0 && woken) return GPIO_WOKEN;
  // Everything queued is taken now, so an edge that came after the poll woke
  // is not left to end the next wait at once. An edge that another waiter
  // took between the poll and the read woke this one all the same: every
  // waiter sees it, as through sysfs.
  return drain_events(fd) >= 0 ? 1 : -1;
}

int gpio_cdev_close(int fd) { return close(fd) < 0 ? -1 : 1; }
