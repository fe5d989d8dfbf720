// The line model under the GPIO faces: sysfs (sysfs_gpio.cpp) and the
// character device (gpio_cdev.cpp) show the same lines, and a line in use
// through one is busy for the other, as gpiolib has it.
#ifndef VOSTEL_SIM_GPIO_LINES_H
#define VOSTEL_SIM_GPIO_LINES_H

#include "board_internal.h"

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

// The line with kernel number `pin`, or nullptr when there is none.
Line *gpio_line(int pin);
int gpio_line_count();
// Something about `pin` changed: the faces learn of the level it now has
// and the chip of a level reaching one of its inputs.
void gpio_line_changed(int pin);

// The sysfs face's part of a change of an exported line (level `from` to
// `to`, physical): a value file whose edge setting selects it is notified.
void sysfs_line_changed(int pin, const Line &l, int from, int to);

}  // namespace vsim

#endif
