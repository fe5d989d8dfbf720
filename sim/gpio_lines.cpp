// The board's GPIO lines, the one model under both faces: legacy sysfs
// (sysfs_gpio.cpp) exports and drives them, the character device
// (gpio_cdev.cpp) requests and drives the same lines, and a line in use one
// way is busy the other way, as gpiolib has it. Lines exist where a chip
// covers them.
//
// The chip's NSS and RESET inputs have pull-ups: they read 1 while their
// line is not in use or is an input. The chip drives its DIO0 line, and its
// DIO1 and DIO3 lines where the wiring has them.
#include <vector>

#include "gpio_lines.h"
#include "kernel_gpio.h"
#include "lock.h"
#include "settings.h"
#include "sx1276.h"

namespace vsim {

namespace {

std::vector<Line> *g_lines;  // never freed
// What the chip drives onto the lines of its DIO0, DIO1 and DIO3 pins.
const int kChipOutputs = 3;
int g_chip_level[kChipOutputs];

// The faces' watchers, in the order they attached: sysfs, then the
// character device.
const int kMaxWatchers = 4;
const LineWatcher *g_watchers[kMaxWatchers];
int g_watcher_count;

bool valid_pin(int pin) { return g_lines && pin >= 0 && pin < static_cast<int>(g_lines->size()); }

// The line wired to each of the chip's outputs (-1: none).
void chip_output_lines(int lines[kChipOutputs]) {
  const Wiring &w = wiring();
  lines[0] = w.dio0;
  lines[1] = w.dio1;
  lines[2] = w.dio3;
}

// Which of the chip's outputs drives `pin`: -1 for none.
int chip_output(int pin) {
  int lines[kChipOutputs];
  chip_output_lines(lines);
  for (int i = 0; i < kChipOutputs; i++)
    if (lines[i] >= 0 && pin == lines[i]) return i;
  return -1;
}

// Exported in sysfs or requested through the character device.
bool in_use(const Line &l) { return l.exported || l.request >= 0; }

int pulled_level(int pin) {
  const Wiring &w = wiring();
  return (pin == w.nss || pin == w.reset) ? 1 : 0;
}

// The level of a line in use.
int line_level(int pin) {
  const Line &l = (*g_lines)[pin];
  if (l.output) return l.out_level;
  if (l.drive >= 0) return l.drive;
  int out = chip_output(pin);
  if (out >= 0) return g_chip_level[out];
  return pulled_level(pin);
}

}  // namespace

void gpio_lines_watch(const LineWatcher *w) {
  for (int i = 0; i < g_watcher_count; i++)
    if (g_watchers[i] == w) return;
  if (g_watcher_count < kMaxWatchers) g_watchers[g_watcher_count++] = w;
}

Line *gpio_line(int pin) { return valid_pin(pin) ? &(*g_lines)[pin] : nullptr; }

int gpio_line_count() { return g_lines ? static_cast<int>(g_lines->size()) : 0; }

void gpio_line_changed(int pin) {
  if (!valid_pin(pin)) return;
  Line &l = (*g_lines)[pin];
  if (in_use(l)) {
    int now = line_level(pin);
    for (int i = 0; i < g_watcher_count; i++)
      if (g_watchers[i]->changed) g_watchers[i]->changed(pin, l, l.level, now);
    l.level = now;
  }
  const Wiring &w = wiring();
  if (pin == w.nss) chip_nss(gpio_level(pin, 1));
  if (pin == w.reset) chip_nreset(gpio_level(pin, 1));
}

int gpio_level(int pin, int pulled) {
  if (!valid_pin(pin) || !in_use((*g_lines)[pin])) return pulled;
  const Line &l = (*g_lines)[pin];
  if (!l.output && l.drive < 0 && chip_output(pin) < 0) return pulled;
  return line_level(pin);
}

namespace {

// The wires from the chip's DIO pins (0, 1, 3) to their lines, whose edges
// wake pollers: the board's, or the gpio-sim lines when the board leaves
// GPIO to the kernel. A pin the wiring leaves unwired reaches nothing.
void dio_wire(int dio, int level) {
  const int out = dio == 0 ? 0 : dio == 1 ? 1 : dio == 3 ? 2 : -1;
  if (out < 0) return;
  int lines[kChipOutputs];
  chip_output_lines(lines);
  const int pin = lines[out];
  if (pin < 0) return;
  if (kernel_gpio()) {
    kernel_gpio_dio(pin, level);
    return;
  }
  g_chip_level[out] = level;
  gpio_line_changed(pin);
}

}  // namespace

void gpio_lines_reset() {
  if (!g_lines) g_lines = new std::vector<Line>();
  g_lines->assign(static_cast<size_t>(kernel().gpio_max) + 1, Line{false, false, 0, -1, EDGE_NONE, false, 0, 0, 0, -1});
  for (int &level : g_chip_level) level = 0;
  chip_wire_dios(dio_wire);
}

int gpio_line_level(int pin) {
  if (!valid_pin(pin) || !in_use((*g_lines)[pin])) return -1;
  return line_level(pin);
}

int gpio_line_exported(int pin) { return valid_pin(pin) && in_use((*g_lines)[pin]); }

void gpio_line_drive(int pin, int level) {
  if (!valid_pin(pin)) return;
  (*g_lines)[pin].drive = level < 0 ? -1 : (level != 0);
  gpio_line_changed(pin);
}

bool gpio_line_on_chip(int pin) {
  if (!valid_pin(pin)) return false;
  const KernelSettings &k = kernel();
  for (int i = 0; i < k.gpio_chip_count; i++)
    if (pin >= k.gpio_chips[i].base && pin < k.gpio_chips[i].base + k.gpio_chips[i].ngpio) return true;
  return false;
}

bool gpio_line_busy(int pin) { return valid_pin(pin) && in_use((*g_lines)[pin]); }

bool gpio_line_is_output(int pin) { return valid_pin(pin) && (*g_lines)[pin].output; }

void gpio_line_export(int pin) {
  Line &l = (*g_lines)[pin];
  l.exported = true;  // the direction stays as the line was left
  l.edge = EDGE_NONE;
  l.active_low = false;
  l.gen++;
  l.exported_at_us = now_us();
  l.level = line_level(pin);
  gpio_line_changed(pin);
}

void gpio_line_unexport(int pin) {
  Line &l = (*g_lines)[pin];
  l.exported = false;  // the direction stays: the pin is not reconfigured
  l.edge = EDGE_NONE;
  l.gen++;
  gpio_line_changed(pin);
  for (int i = 0; i < g_watcher_count; i++)
    if (g_watchers[i]->unexported) g_watchers[i]->unexported(pin);
}

void gpio_line_claim(int pin, int request, bool output, int level) {
  Line &l = (*g_lines)[pin];
  l.request = request;
  l.output = output;
  l.out_level = level != 0;
  l.edge = EDGE_NONE;
  l.level = line_level(pin);
  gpio_line_changed(pin);
}

void gpio_line_release(int pin) {
  if (!valid_pin(pin)) return;
  Line &l = (*g_lines)[pin];
  l.request = -1;  // the direction stays: the pin is not reconfigured
  gpio_line_changed(pin);
}

void gpio_line_set(int pin, int level) {
  (*g_lines)[pin].out_level = level != 0;
  gpio_line_changed(pin);
}

int gpio_line_value(int pin) { return line_level(pin); }

}  // namespace vsim
