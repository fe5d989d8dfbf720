// The trace: what the board saw, in order (register accesses, GPIO writes,
// line values set through a request, SPI transfers). It keeps the last
// VOSTEL_SIM_TRACE_MAX events (default 65536; 0 keeps none), read again at
// every reset.
#include <string.h>

#include <vector>

#include "lock.h"
#include "settings.h"
#include "trace.h"

namespace vsim {

namespace {

const long kDefaultTraceMax = 65536;

struct Trace {
  size_t max;
  std::vector<vboard_event> events;  // a ring once full
  size_t head;                       // index of the oldest event once full
  vboard_event discarded;            // where events go when the trace keeps none
};
Trace *g;  // made once, never freed

vboard_event *trace_slot(int kind) {
  std::vector<vboard_event> &t = g->events;
  vboard_event *ev;
  if (g->max == 0) {
    ev = &g->discarded;  // written and forgotten
  } else if (t.size() < g->max) {
    t.emplace_back();
    ev = &t.back();
  } else {
    ev = &t[g->head];
    g->head = (g->head + 1) % t.size();
  }
  memset(ev, 0, sizeof *ev);
  ev->kind = kind;
  ev->thread = thread_id();
  return ev;
}

}  // namespace

void trace_reset() {
  if (!g) g = new Trace();
  long max = env_long("VOSTEL_SIM_TRACE_MAX", kDefaultTraceMax);
  g->max = max > 0 ? static_cast<size_t>(max) : 0;
  trace_clear();
}

void trace_clear() {
  g->events.clear();
  g->head = 0;
}

size_t trace_size() { return g->events.size(); }

bool trace_get(size_t index, vboard_event *out) {
  const std::vector<vboard_event> &t = g->events;
  if (index >= t.size() || !out) return false;
  *out = t[(g->head + index) % t.size()];
  return true;
}

void trace_reg(int reg, int value, bool write) {
  vboard_event *ev = trace_slot(VBOARD_EV_REG);
  ev->reg = reg;
  ev->value = value;
  ev->write = write;
}

void trace_gpio_write(const char *path, const void *data, size_t len) {
  vboard_event *ev = trace_slot(VBOARD_EV_GPIO_WRITE);
  strncpy(ev->path, path, sizeof ev->path - 1);
  size_t n = len < sizeof ev->data ? len : sizeof ev->data;
  memcpy(ev->data, data, n);
  ev->len = static_cast<int>(len);
  ev->write = 1;
}

void trace_line_set(int pin, int level) {
  vboard_event *ev = trace_slot(VBOARD_EV_LINE_SET);
  ev->line = pin;
  ev->value = level;
  ev->write = 1;
}

void trace_spi(uint32_t speed_hz, int delay_usecs, int bits, uint32_t len, bool cs_low) {
  vboard_event *ev = trace_slot(VBOARD_EV_SPI);
  ev->speed_hz = speed_hz;
  ev->delay_usecs = delay_usecs;
  ev->bits_per_word = bits;
  ev->len = static_cast<int>(len);
  ev->cs_low = cs_low;
}

}  // namespace vsim
