// GPIO lines: the sysfs interface under /sys/class/gpio, the GPIO character
// device (/dev/gpiochipN, uAPI v2), and one set of line operations over both.
//
// Sysfs face (gpio_open ... gpio_poll_edge): a line is named by its Linux
// GPIO number and, once open, represented by a descriptor of its value file
// that the caller owns; these functions keep no state.
//
// Line operations (gpio_lines_setup, gpio_line_*): the interface is chosen
// once, at bring-up, from what the running kernel offers, and the callers
// never learn which one serves them. A number that no GPIO chip of the
// kernel covers is taken as a line offset on the board's header chip.
#ifndef VOSTEL_GPIO_H
#define VOSTEL_GPIO_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens `fn` with `mode`, retrying for about 100 ms (udev may still be
// setting permissions on a freshly exported line). Returns the descriptor or
// the negative result of the last attempt.
int try_open(const char *fn, int mode);

// Exports the line if needed, writes its direction and returns a descriptor
// of its value file (write-only for an output, read-only for an input), or
// the negative result of the open that failed.
int gpio_open(int pin, int output);

// Closes `fd` and unexports the line. Returns 1, or the negative result of
// opening the unexport file.
int gpio_close(int pin, int fd);

// Drives an output line; does nothing for a negative descriptor.
void gpio_output(int fd, int val);

// 1 if the line reads high, 0 otherwise, -1 if no byte could be read, `fd`
// itself when it is negative.
int gpio_input(int fd);

// Waits for an edge on an input line: 1 when it came, 0 on time-out
// (`timeout` in ms, -1 for none), a negative result when the edge file could
// not be opened or the poll failed, -1 when the poll woke without an event.
int gpio_wait(int pin, int fd, int rising, int timeout);

// gpio_wait in two halves, so a caller can make the edge possible in
// between (enter receive mode) without missing one that comes at once:
// gpio_arm_edge selects the edge and acknowledges any earlier one (0, or the
// negative result of opening the edge file); gpio_poll_edge then waits as
// gpio_wait does, and also returns GPIO_WOKEN as soon as `wakefd` (any
// pollable descriptor, -1 for none) is readable, so that a waiting thread can
// be stopped without cancelling it. An edge that is ready together with
// `wakefd` is reported as the edge (1); `wakefd` stays readable.
#define GPIO_WOKEN 2
int gpio_arm_edge(int pin, int fd, int rising);
int gpio_poll_edge(int fd, int timeout, int wakefd);

// The poll under both faces' waits: `fd` for `events`, and `wakefd` (-1 for
// none) for readability, for `timeout` ms. Returns poll's result; *line gets
// the line's revents and *woken whether `wakefd` was readable.
int gpio_poll_line(int fd, short events, int timeout, int wakefd, short *line, int *woken);

// The signals blocked on the calling thread while it polls (ppoll's mask,
// set and restored by the kernel with the wait); nullptr, the default: the
// thread's own mask holds. `mask` must outlive the thread's waits.
void gpio_waits_block(const sigset_t *mask);

// ---- line operations, whichever interface serves -------------------------

#define GPIO_FACE_SYSFS 1  // legacy sysfs: /sys/class/gpio/export exists
#define GPIO_FACE_CDEV 2   // the character device only

// Chooses the interface and finds the kernel's GPIO chips through it: legacy
// sysfs while /sys/class/gpio/export exists (the gpiochipB entries), else
// the character device when a /dev/gpiochipN exists. Returns
// GPIO_FACE_SYSFS, GPIO_FACE_CDEV, or -1 when neither interface is there.
// Called with no line open.
int gpio_lines_setup(void);

// The kernel GPIO number that `pin` (as the caller named it) stands for in
// sysfs: the number itself when a chip covers it, else the header chip's
// base plus `pin`. -1 when the character device serves: it names a line by
// chip and offset, and no base is known there. For the record and for tests.
int gpio_line_number(int pin);

// Opens a line as an output (sysfs: "out", low; the character device:
// requested high, chip select and reset at rest), or as an input whose
// rising edges are caught. Returns a descriptor
// (sysfs value file, or line request) or the negative result of the call
// that failed.
int gpio_line_open(int pin, int output);
// Drives an output line; nothing for a negative descriptor.
void gpio_line_set(int fd, int val);
// Acknowledges any rising edge caught so far, so that the next wait sees only
// later ones: 0, or a negative result.
int gpio_line_arm(int pin, int fd);
// Waits for a rising edge as gpio_poll_edge does: 1, 0 on time-out,
// GPIO_WOKEN when `wakefd` fired, negative on failure.
int gpio_line_wait(int fd, int timeout, int wakefd);
// Closes the descriptor and releases the line: 1, or a negative result.
int gpio_line_close(int pin, int fd);

// ---- the character-device face (gpio_cdev.cpp) -----------------------------
// `chip` is the N of /dev/gpiochipN, `offset` the line on it.
int gpio_cdev_open(int chip, int offset, int output);
void gpio_cdev_set(int fd, int val);
int gpio_cdev_arm(int fd);
int gpio_cdev_wait(int fd, int timeout, int wakefd);
int gpio_cdev_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
