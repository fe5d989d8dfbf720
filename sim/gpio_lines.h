// The line model under the GPIO faces (gpio_lines.cpp): sysfs
// (sysfs_gpio.cpp) and the character device (gpio_cdev.cpp) show the same
// lines, and a line in use through one is busy for the other, as gpiolib
// has it.
//
// The model calls nothing above it: each face attaches a watcher, and the
// model tells every watcher of a change, as gpiolib's notifier chains do.
#ifndef VOSTEL_SIM_GPIO_LINES_H
#define VOSTEL_SIM_GPIO_LINES_H

#include <stdint.h>

namespace vsim {

enum Edge { EDGE_NONE, EDGE_RISING, EDGE_FALLING, EDGE_BOTH };

struct Line {
  bool exported;
  bool output;
  int out_level;
  int drive;  // level an outside source drives onto the line; -1: none
  int edge;
  bool active_low;
  uint32_t gen;  // changes at every export and unexport
  uint64_t exported_at_us;
  int level;     // last level, for edge detection
  int request;   // the character device's request holding the line; -1: none
};

// What a face hears of the lines. Either function may be null.
struct LineWatcher {
  // A line in use changed or was set again (level `from` to `to`, physical).
  void (*changed)(int pin, const Line &l, int from, int to);
  // A line that sysfs held was unexported.
  void (*unexported)(int pin);
};
// Adds `w` to the watchers (once: adding it again changes nothing). The
// list outlives resets and is inherited across fork.
void gpio_lines_watch(const LineWatcher *w);

// The line with kernel number `pin`, or nullptr when there is none.
Line *gpio_line(int pin);
int gpio_line_count();
// Something about `pin` changed: the watchers learn of the level it now has
// and the chip of a level reaching one of its inputs.
void gpio_line_changed(int pin);

// Level of a line as the chip sees it: an unexported line or an input floats
// to `pulled` (the chip's NSS and RESET pins have pull-ups).
int gpio_level(int pin, int pulled);
// A fresh set of lines; the chip's DIO pins are wired to their lines.
void gpio_lines_reset();
int gpio_line_level(int pin);  // vboard_line_level
int gpio_line_exported(int pin);
void gpio_line_drive(int pin, int level);
// A line exists when a chip covers it; it is busy while exported in sysfs
// or requested.
bool gpio_line_on_chip(int pin);
bool gpio_line_busy(int pin);
bool gpio_line_is_output(int pin);
// sysfs: export (edge none, active_low 0, the direction as the line was
// left) and unexport (the direction stays: the pin is not reconfigured).
void gpio_line_export(int pin);
void gpio_line_unexport(int pin);
// The character device: a request takes and gives back a line.
void gpio_line_claim(int pin, int request, bool output, int level);
void gpio_line_release(int pin);
void gpio_line_set(int pin, int level);  // an output of a request
int gpio_line_value(int pin);            // the level of a claimed line

}  // namespace vsim

#endif
