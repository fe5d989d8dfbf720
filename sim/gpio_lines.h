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
// The pin's pull, as the pin controller keeps it until set again.
enum Bias { BIAS_NONE, BIAS_PULL_UP, BIAS_PULL_DOWN };
// How an output drives: open drain drives 0 and lets go at 1, open source
// drives 1 and lets go at 0 (gpiolib: the chip's input direction then).
enum Drive { DRIVE_PUSH_PULL, DRIVE_OPEN_DRAIN, DRIVE_OPEN_SOURCE };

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
  int bias;      // a Bias
  int drive_mode;  // a Drive
  // On a board that several processes share, the line is theirs in common:
  int owner;           // the slot of the process whose request holds it; -1: none
  uint64_t listeners;  // the slots of the processes that hear of its changes
  // What line info shows of the request that holds it (as gpiolib keeps it
  // in the line's descriptor): consumer, flags (v2 bits), debounce period.
  char consumer[32];
  uint64_t req_flags;
  uint32_t debounce_us;
};

// What a face hears of the lines. Either function may be null.
struct LineWatcher {
  // A line in use changed or was set again (level `from` to `to`, physical).
  void (*changed)(int pin, const Line &l, int from, int to);
  // A line that sysfs held was unexported.
  void (*unexported)(int pin);
  // Line info of `pin` changed (a GPIO_V2_LINE_CHANGED_* type), in this
  // process or, on a shared board, in another.
  void (*info)(int pin, uint32_t type);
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

// Level of a line as the chip sees it: an unexported line or an input reads
// the pin's bias, or else floats to `pulled` (the chip's NSS and RESET pins
// have pull-ups).
int gpio_level(int pin, int pulled);
// A fresh set of lines (with `fresh` false, on a shared board whose lines
// another process set up, those stand); the chip's DIO pins are wired to
// their lines.
void gpio_lines_reset(bool fresh);
// A forked child of the process in slot `parent` hears of the lines that
// its parent heard of (the descriptors it inherited). No lock held.
void gpio_lines_after_fork(int parent);
// This process hears of `pin`'s changes made by others on a shared board
// (it has a descriptor that waits for them); with pin -1, of every
// line-info change.
void gpio_line_listen(int pin);
// Line info of `pin` changed: every face's watcher hears of it, in every
// process that listens.
void gpio_line_info_changed(int pin, uint32_t type);
int gpio_line_level(int pin);  // vboard_line_level
int gpio_line_exported(int pin);
void gpio_line_drive(int pin, int level);
// A line exists when a chip covers it; it is busy while exported in sysfs
// or requested (on a shared board, by a process that still runs: one found
// gone has its requests released first).
bool gpio_line_on_chip(int pin);
bool gpio_line_busy(int pin);
bool gpio_line_is_output(int pin);
// sysfs: export (edge none, active_low 0, the direction as the line was
// left) and unexport (the direction stays: the pin is not reconfigured).
void gpio_line_export(int pin);
void gpio_line_unexport(int pin);
// The character device: a request takes and gives back a line.
void gpio_line_claim(int pin, int request, bool output, int level);
// What line info shows of the request holding `pin`.
void gpio_line_describe(int pin, const char *consumer, uint64_t flags, uint32_t debounce_us);
// Whether `l` is held by a request of this process.
bool gpio_line_mine(const Line &l);
void gpio_line_release(int pin);
void gpio_line_set(int pin, int level);  // an output of a request
// A request's electrical settings of a line it holds: `bias` a Bias, or -1
// to leave the pull as it is; `drive` a Drive. A level they change is the
// line's change (an input's edge).
void gpio_line_electrical(int pin, int bias, int drive);
int gpio_line_value(int pin);            // the level of a claimed line

}  // namespace vsim

#endif
