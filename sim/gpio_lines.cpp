// The board's GPIO lines, the one model under both faces: legacy sysfs
// (sysfs_gpio.cpp) exports and drives them, the character device
// (gpio_cdev.cpp) requests and drives the same lines, and a line in use one
// way is busy the other way, as gpiolib has it. Lines exist where a chip
// covers them.
//
// A line that nothing drives reads its pull: the pin's bias when a request
// set one (the pin keeps it when released), else the board's own (the
// radio module's pull-ups on the chip's NSS and RESET inputs; 0 elsewhere),
// and the chip sees NSS and RESET so. The chip drives its DIO0 line
// (and its DIO1 and DIO3 lines where the wiring has them) whatever the
// pin's bias. An outside source (vboard_line_drive) drives a
// line that the pin does not.
//
// On a board that several processes share (share.cpp) the lines are in the
// mapping they have in common, as one gpiolib serves every process: a line
// held by one is busy for the others, and a change made by one reaches the
// descriptors of the others that wait for it (a request's edges, a value
// file's pollers, a line-info watch) through a note to their process. What
// the chip drives onto its DIO lines is the chip's own, in each process.
#include <linux/gpio.h>
#include <string.h>

#include <new>
#include <vector>

#include "gpio_lines.h"
#include "kernel_gpio.h"
#include "lock.h"
#include "settings.h"
#include "share.h"
#include "sx1276.h"

namespace vsim {

namespace {

Line *g_lines;     // the private lines, or those of the shared mapping
int g_line_count;
std::vector<Line> *g_private;  // never freed
// What the chip drives onto the lines of its DIO0, DIO1 and DIO3 pins.
const int kChipOutputs = 3;
int g_chip_level[kChipOutputs];

// The faces' watchers, in the order they attached: sysfs, then the
// character device.
const int kMaxWatchers = 4;
const LineWatcher *g_watchers[kMaxWatchers];
int g_watcher_count;

bool valid_pin(int pin) { return g_lines && pin >= 0 && pin < g_line_count; }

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

// Whether the pin itself drives its line: an output, unless open drain at
// 1 or open source at 0 let it go.
bool pin_drives(const Line &l) {
  if (!l.output) return false;
  if (l.drive_mode == DRIVE_OPEN_DRAIN) return l.out_level == 0;
  if (l.drive_mode == DRIVE_OPEN_SOURCE) return l.out_level == 1;
  return true;
}

// What a line that the pin does not drive reads.
int undriven_level(int pin) {
  const Line &l = g_lines[pin];
  if (l.drive >= 0) return l.drive;
  int out = chip_output(pin);
  if (out >= 0) return g_chip_level[out];
  if (l.bias == BIAS_PULL_UP) return 1;
  if (l.bias == BIAS_PULL_DOWN) return 0;
  return pulled_level(pin);
}

// The level of a line in use.
int line_level(int pin) {
  const Line &l = g_lines[pin];
  return pin_drives(l) ? l.out_level : undriven_level(pin);
}

}  // namespace

void gpio_lines_watch(const LineWatcher *w) {
  for (int i = 0; i < g_watcher_count; i++)
    if (g_watchers[i] == w) return;
  if (g_watcher_count < kMaxWatchers) g_watchers[g_watcher_count++] = w;
}

Line *gpio_line(int pin) { return valid_pin(pin) ? &g_lines[pin] : nullptr; }

int gpio_line_count() { return g_lines ? g_line_count : 0; }

namespace {

void tell_changed(int pin, int from, int to) {
  for (int i = 0; i < g_watcher_count; i++)
    if (g_watchers[i]->changed) g_watchers[i]->changed(pin, g_lines[pin], from, to);
}

void tell_info(int pin, uint32_t type) {
  for (int i = 0; i < g_watcher_count; i++)
    if (g_watchers[i]->info) g_watchers[i]->info(pin, type);
}

// A note from another process of the board.
void deliver(const Note &n) {
  if (!valid_pin(n.pin)) return;
  if (n.kind == NOTE_LEVEL && in_use(g_lines[n.pin])) tell_changed(n.pin, n.from, n.to);
  if (n.kind == NOTE_INFO) tell_info(n.pin, static_cast<uint32_t>(n.from));
}

void let_go(int pin) {
  Line &l = g_lines[pin];
  l.request = -1;  // the direction stays: the pin is not reconfigured
  l.owner = -1;
  l.consumer[0] = 0;
  l.req_flags = 0;
  l.debounce_us = 0;
}

// A process of the board died: its requests are released, as the kernel
// releases them when its descriptors close (its exports stay, as sysfs
// keeps them), and nobody tells it of changes any more.
void release_dead(int slot) {
  for (int pin = 0; pin < g_line_count; pin++) {
    Line &l = g_lines[pin];
    l.listeners &= ~share_bit(slot);
    if (l.request < 0 || l.owner != slot) continue;
    let_go(pin);
    gpio_line_changed(pin);
    gpio_line_info_changed(pin, GPIO_V2_LINE_CHANGED_RELEASED);
  }
}

// Held by a request of a process that is gone: released now.
void reap_holder(int pin) {
  const Line &l = g_lines[pin];
  if (l.request >= 0 && l.owner >= 0 && l.owner != share_me()) share_reap(l.owner);
}

}  // namespace

void gpio_line_changed(int pin) {
  if (!valid_pin(pin)) return;
  Line &l = g_lines[pin];
  if (in_use(l)) {
    int now = line_level(pin);
    tell_changed(pin, l.level, now);
    if (l.listeners & ~share_bit(share_me())) share_send(l.listeners, Note{NOTE_LEVEL, pin, l.level, now});
    l.level = now;
  }
  const Wiring &w = wiring();
  if (pin == w.nss) chip_nss(gpio_level(pin, 1));
  if (pin == w.reset) chip_nreset(gpio_level(pin, 1));
}

int gpio_level(int pin, int pulled) {
  if (!valid_pin(pin)) return pulled;
  const Line &l = g_lines[pin];
  if (in_use(l) && (pin_drives(l) || l.drive >= 0 || chip_output(pin) >= 0)) return line_level(pin);
  if (l.bias == BIAS_PULL_UP) return 1;
  if (l.bias == BIAS_PULL_DOWN) return 0;
  return pulled;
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

void gpio_lines_reset(bool fresh) {
  const int count = kernel().gpio_max + 1;
  size_t bytes;
  void *area = share_area(AREA_LINES, &bytes);
  if (area && static_cast<size_t>(count) * sizeof(Line) <= bytes) {
    g_lines = static_cast<Line *>(area);
  } else {
    // Private, or more lines than the mapping has room for: this
    // process's own (a board that its settings make that large is not
    // shared).
    if (!g_private) g_private = new std::vector<Line>();
    g_private->resize(static_cast<size_t>(count));
    g_lines = g_private->data();
    fresh = true;
  }
  g_line_count = count;
  share_on_death(release_dead);
  share_on_note(NOTE_LEVEL, deliver);
  share_on_note(NOTE_INFO, deliver);
  if (fresh) {
    for (int pin = 0; pin < count; pin++) {
      new (&g_lines[pin]) Line{false, false, 0, -1, EDGE_NONE, false, 0, 0, 0, -1, BIAS_NONE, DRIVE_PUSH_PULL, -1, 0, {0}, 0, 0};
    }
  }
  for (int &level : g_chip_level) level = 0;
  chip_wire_dios(dio_wire);
}

void gpio_lines_after_fork(int parent) {
  if (!shared() || !g_lines) return;
  const uint64_t bit = share_bit(share_me());
  bool any = false;
  for (int pin = 0; pin < g_line_count; pin++)
    if (__atomic_load_n(&g_lines[pin].listeners, __ATOMIC_RELAXED) & share_bit(parent)) {
      __atomic_fetch_or(&g_lines[pin].listeners, bit, __ATOMIC_RELAXED);
      any = true;
    }
  if (any) share_listen(false);
}

void gpio_line_listen(int pin) {
  if (!shared()) return;
  if (pin < 0) {
    share_listen(true);
    return;
  }
  if (!valid_pin(pin)) return;
  g_lines[pin].listeners |= share_bit(share_me());
  share_listen(false);
}

void gpio_line_info_changed(int pin, uint32_t type) {
  tell_info(pin, type);
  if (uint64_t others = share_info_listeners() & ~share_bit(share_me()))
    share_send(others, Note{NOTE_INFO, pin, static_cast<int32_t>(type), 0});
}

int gpio_line_level(int pin) {
  if (!valid_pin(pin) || !in_use(g_lines[pin])) return -1;
  return line_level(pin);
}

int gpio_line_exported(int pin) { return valid_pin(pin) && gpio_line_busy(pin); }

void gpio_line_drive(int pin, int level) {
  if (!valid_pin(pin)) return;
  g_lines[pin].drive = level < 0 ? -1 : (level != 0);
  gpio_line_changed(pin);
}

bool gpio_line_on_chip(int pin) {
  if (!valid_pin(pin)) return false;
  const KernelSettings &k = kernel();
  for (int i = 0; i < k.gpio_chip_count; i++)
    if (pin >= k.gpio_chips[i].base && pin < k.gpio_chips[i].base + k.gpio_chips[i].ngpio) return true;
  return false;
}

bool gpio_line_busy(int pin) {
  if (!valid_pin(pin)) return false;
  if (shared()) reap_holder(pin);
  return in_use(g_lines[pin]);
}

bool gpio_line_mine(const Line &l) { return l.request >= 0 && (l.owner == share_me() || !shared()); }

bool gpio_line_is_output(int pin) { return valid_pin(pin) && g_lines[pin].output; }

void gpio_line_export(int pin) {
  Line &l = g_lines[pin];
  l.exported = true;  // the direction stays as the line was left
  l.edge = EDGE_NONE;
  l.active_low = false;
  l.gen++;
  l.exported_at_us = now_us();
  l.level = line_level(pin);
  gpio_line_changed(pin);
}

void gpio_line_unexport(int pin) {
  Line &l = g_lines[pin];
  l.exported = false;  // the direction stays: the pin is not reconfigured
  l.edge = EDGE_NONE;
  l.gen++;
  gpio_line_changed(pin);
  for (int i = 0; i < g_watcher_count; i++)
    if (g_watchers[i]->unexported) g_watchers[i]->unexported(pin);
}

void gpio_line_claim(int pin, int request, bool output, int level) {
  Line &l = g_lines[pin];
  l.request = request;
  l.owner = share_me();
  gpio_line_listen(pin);
  l.output = output;
  l.out_level = level != 0;
  l.edge = EDGE_NONE;
  l.level = line_level(pin);
  gpio_line_changed(pin);
}

void gpio_line_release(int pin) {
  // Only the holder's: a line released for a process that died or ended
  // may be another's request by now.
  if (!valid_pin(pin) || (shared() && g_lines[pin].owner != share_me())) return;
  let_go(pin);
  gpio_line_changed(pin);
}

void gpio_line_describe(int pin, const char *consumer, uint64_t flags, uint32_t debounce_us) {
  Line &l = g_lines[pin];
  strncpy(l.consumer, consumer, sizeof l.consumer - 1);
  l.consumer[sizeof l.consumer - 1] = 0;
  l.req_flags = flags;
  l.debounce_us = debounce_us;
}

void gpio_line_set(int pin, int level) {
  g_lines[pin].out_level = level != 0;
  gpio_line_changed(pin);
}

void gpio_line_electrical(int pin, int bias, int drive) {
  Line &l = g_lines[pin];
  if (bias >= 0) l.bias = bias;
  l.drive_mode = drive;
  gpio_line_changed(pin);
}

int gpio_line_value(int pin) { return line_level(pin); }

}  // namespace vsim
