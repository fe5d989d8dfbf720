// GPIO lines through the sysfs interface under /sys/class/gpio.
//
// A line is named by its Linux GPIO number and, once open, represented by a
// descriptor of its value file that the caller owns. The unit keeps no state.
#ifndef VOSTEL_GPIO_H
#define VOSTEL_GPIO_H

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

#ifdef __cplusplus
}
#endif

#endif
