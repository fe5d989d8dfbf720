// GPIO lines: the sysfs interface under /sys/class/gpio, the GPIO character
// device (/dev/gpiochipN, uAPI v2), and one set of line operations over both.
//
// Sysfs operations (try_open ... gpio_wait): a line is named by its Linux
// GPIO number and, once open, represented by a descriptor of its value file
// that the caller owns; which lines are open is known only to the caller.
//
// Line operations (gpio_lines_setup, gpio_line_*): the interface is chosen
// once, at bring-up, from what the running kernel offers, and the callers
// never learn which one serves them. A number that no GPIO chip of the
// kernel covers is taken as a line offset on the board's header chip. The
// layer keeps the chips it found and, for each open line, where it is.
// How the two faces do their part is private to src/ (gpio_faces.h).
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

// The signals blocked on the calling thread while it waits on a line (ppoll's
// mask, set and restored by the kernel with the wait); nullptr, the default:
// the thread's own mask holds. `mask` must outlive the thread's waits.
void gpio_waits_block(const sigset_t *mask);

// What a wait on a line returns, besides 1 (the edge), 0 (time-out) and a
// negative result: the wake-up descriptor fired first.
#define GPIO_WOKEN 2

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
// Acknowledges any rising edge caught so far on the input line open as `fd`,
// so that the next wait sees only later ones: 0, or a negative result.
int gpio_line_arm(int fd);
// Waits for a rising edge: 1, 0 on time-out (`timeout` in ms, -1 for none),
// GPIO_WOKEN as soon as `wakefd` (any pollable descriptor, -1 for none) is
// readable, so that a waiting thread can be stopped without cancelling it,
// negative on failure. An edge that is ready together with `wakefd` is
// reported as the edge (1); `wakefd` stays readable.
int gpio_line_wait(int fd, int timeout, int wakefd);
// Closes the descriptor and releases the line: 1, or a negative result.
int gpio_line_close(int pin, int fd);

#ifdef __cplusplus
}
#endif

#endif
