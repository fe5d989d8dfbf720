// The trace: what the board saw, in order (register accesses, GPIO writes,
// line values set through a request, SPI transfers). It keeps the last
// VOSTEL_SIM_TRACE_MAX events (default 65536; 0 keeps none), read again at
// every reset.
//
// The live trace: with VOSTEL_SIM_TRACE_FILE set (read at every reset), each
// register access and each edge of the chip's NSS, RESET and DIO0 pins is
// also written to that file as it happens, one decoded line each
// (trace_decode.h), "-" meaning standard error. The file is opened for
// appending, so that the processes of one program (forked or executed with
// the board preloaded) write whole lines into one file; whoever wants it
// empty empties it first (tools/vostel-sim --trace does). Each line is one
// write straight to the descriptor, so that it is there even when the
// program dies. Without the setting a line costs one test of a descriptor.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "libc.h"
#include "lock.h"
#include "settings.h"
#include "trace.h"
#include "trace_decode.h"

namespace vsim {

namespace {

const long kDefaultTraceMax = 65536;
const char kLiveEnv[] = "VOSTEL_SIM_TRACE_FILE";
const char kLiveStderr[] = "-";
const size_t kLineMax = 256;

struct Trace {
  size_t max;
  std::vector<vboard_event> events;  // a ring once full
  size_t head;                       // index of the oldest event once full
  vboard_event discarded;            // where events go when the trace keeps none
};
Trace *g;  // made once, never freed

// The live trace's descriptor, -1 when off; fd_taken reads it without the lock.
std::atomic<int> g_live_fd{-1};
std::string *g_live_path;  // what it was opened for (board lock); made once, never freed

// Edges that a register access causes (a flag cleared drops DIO0) follow the
// access's line: they are held from the access's start until its line is
// written (board lock).
struct HeldPin {
  const char *pin;
  int level;
};
const int kHeldMax = 4;
HeldPin g_held[kHeldMax];
int g_held_pins;
bool g_holding;

// Once per path: why the live trace cannot be written. Straight to the
// descriptor, past the program's buffering.
void live_complain(const std::string &path, const char *why, int err) {
  char msg[512];
  int n = snprintf(msg, sizeof msg, "libvostelsim: the live trace %s %s: %s; the board traces nothing there\n",
                   path.c_str(), why, strerror(err));
  if (n <= 0) return;
  ssize_t r = real().write(2, msg, (size_t)n < sizeof msg ? (size_t)n : sizeof msg - 1);
  (void)r;  // nowhere else to say it
}

void live_close() {
  int fd = g_live_fd.exchange(-1);
  if (fd > 2) real().close(fd);
}

// VOSTEL_SIM_TRACE_FILE read again: a file already open for the same path
// stays open (a reset is no reason to lose lines or reopen).
void live_reset() {
  if (!g_live_path) g_live_path = new std::string();
  std::string path = env_string(kLiveEnv, "");
  if (path == *g_live_path && (path.empty() || g_live_fd >= 0)) return;
  live_close();
  *g_live_path = path;
  if (path.empty()) return;
  if (path == kLiveStderr) {
    g_live_fd = 2;
    return;
  }
  int fd = real().open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    live_complain(path, "cannot be opened", errno);
    return;
  }
  g_live_fd = fd;
}

void live_write(const char *line, size_t len) {
  int fd = g_live_fd;
  if (fd < 0 || len == 0) return;
  int saved = errno;
  for (size_t done = 0; done < len;) {
    ssize_t n = real().write(fd, line + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      live_complain(*g_live_path, "cannot be written", n < 0 ? errno : ENOSPC);
      live_close();
      break;
    }
    done += (size_t)n;
  }
  errno = saved;
}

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
  live_reset();
}

bool trace_live() { return g_live_fd.load(std::memory_order_relaxed) >= 0; }

void trace_live_access_begins() { g_held_pins = 0; g_holding = true; }

void trace_live_reg(int reg, int value, bool write, const RegContext &ctx) {
  char line[kLineMax];
  const uint64_t now = now_us();
  live_write(line, reg_line(line, sizeof line, now, reg, value, write, ctx));
  g_holding = false;
  for (int i = 0; i < g_held_pins; i++)
    live_write(line, pin_line(line, sizeof line, now, g_held[i].pin, g_held[i].level));
  g_held_pins = 0;
}

void trace_live_pin(const char *pin, int level) {
  if (g_holding && g_held_pins < kHeldMax) {
    g_held[g_held_pins++] = HeldPin{pin, level};
    return;
  }
  char line[kLineMax];
  live_write(line, pin_line(line, sizeof line, now_us(), pin, level));
}

void trace_fd_taken(int fd) {
  // The program closed the trace's descriptor behind the board's back and
  // the kernel gave the number out again: it is the program's file now.
  int live = g_live_fd.load(std::memory_order_relaxed);
  if (live > 2 && fd == live && g_live_fd.compare_exchange_strong(live, -1)) {
    int saved = errno;
    char msg[160];
    int n = snprintf(msg, sizeof msg,
                     "libvostelsim: the program closed the live trace's descriptor %d; the trace stops here\n", fd);
    ssize_t r = real().write(2, msg, n > 0 ? (size_t)n : 0);
    (void)r;  // nowhere else to say it
    errno = saved;
  }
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
