// What the line operations (gpio_lines.cpp) use of their two faces, and the
// poll that both faces wait with. Private to the GPIO unit: the driver sees
// only include/gpio.h.
#ifndef VOSTEL_GPIO_FACES_H
#define VOSTEL_GPIO_FACES_H

#include "gpio.h"

// ---- the sysfs face (gpio_sysfs.cpp) ---------------------------------------
// gpio_wait in two halves, so a caller can make the edge possible in
// between (enter receive mode) without missing one that comes at once:
// gpio_arm_edge selects the edge and acknowledges any earlier one (0, or the
// negative result of opening the edge file); gpio_poll_edge then waits as
// gpio_wait does, and also returns GPIO_WOKEN as soon as `wakefd` (any
// pollable descriptor, -1 for none) is readable, so that a waiting thread can
// be stopped without cancelling it. An edge that is ready together with
// `wakefd` is reported as the edge (1); `wakefd` stays readable.
int gpio_arm_edge(int pin, int fd, int rising);
int gpio_poll_edge(int fd, int timeout, int wakefd);

// ---- the character-device face (gpio_cdev.cpp) -----------------------------
// `chip` is the N of /dev/gpiochipN, `offset` the line on it.
int gpio_cdev_open(int chip, int offset, int output);
void gpio_cdev_set(int fd, int val);
int gpio_cdev_arm(int fd);
int gpio_cdev_wait(int fd, int timeout, int wakefd);
int gpio_cdev_close(int fd);

// ---- shared by both faces (gpio_lines.cpp) ---------------------------------
// The poll under both faces' waits: `fd` for `events`, and `wakefd` (-1 for
// none) for readability, for `timeout` ms, with the signals of
// gpio_waits_block blocked. Returns poll's result; *line gets the line's
// revents and *woken whether `wakefd` was readable.
int gpio_poll_line(int fd, short events, int timeout, int wakefd, short *line, int *woken);

#endif
