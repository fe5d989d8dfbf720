// The trace: what the board saw, in order (register accesses, GPIO writes,
// line values set through a request, SPI transfers). It keeps the last
// VOSTEL_SIM_TRACE_MAX events (default 65536; 0 keeps none), read again at
// every reset.
//
// A private board keeps its trace in the process, and a forked child takes
// a copy of its parent's, as of the board. On a board that several
// processes share (share.cpp) the trace is the board's: a ring of 65536
// events in the mapping they have in common, which every process on the
// board (a forked child among them) adds to under the board lock, so that
// what they all did is in it in the order it happened (an event's thread
// tells whose it was), and which any of them reads or empties. The board's
// first process and every vboard_reset empty it; a process that joins a
// standing board finds what is there. How many events it keeps is the
// VOSTEL_SIM_TRACE_MAX that the latest reset in any of its processes read,
// at most the ring's 65536: a lower one drops the oldest at once, a higher
// one keeps more from then on. An event costs the same either way: no
// system call, nothing allocated (a private trace grows its vector to the
// limit, then turns).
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
#include "share.h"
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

// A shared board's trace, in its part of the mapping (board lock). Events
// are numbered from the trace's emptying; number n is in events[n % kRingEvents].
// The ring holds as many as a trace keeps by default.
const uint64_t kRingEvents = kDefaultTraceMax;
struct Ring {
  uint64_t max;     // events kept at most, <= kRingEvents
  uint64_t next;    // the number of the next event
  uint64_t oldest;  // the number of the oldest kept
  vboard_event events[kRingEvents];
};
static_assert(sizeof(Ring) <= 9 * 1024 * 1024, "the trace outgrew its part of the mapping");
Ring *g_ring;  // nullptr: the trace is the process's own (g)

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

vboard_event *own_slot() {
  std::vector<vboard_event> &t = g->events;
  if (g->max == 0) return &g->discarded;  // written and forgotten
  if (t.size() < g->max) {
    t.emplace_back();
    return &t.back();
  }
  vboard_event *ev = &t[g->head];
  g->head = (g->head + 1) % t.size();
  return ev;
}

// The oldest events dropped until the ring keeps no more than its limit.
void ring_trim() {
  if (g_ring->next - g_ring->oldest > g_ring->max) g_ring->oldest = g_ring->next - g_ring->max;
}

vboard_event *ring_slot() {
  if (g_ring->max == 0) return &g->discarded;
  vboard_event *ev = &g_ring->events[g_ring->next % kRingEvents];
  g_ring->next++;
  ring_trim();
  return ev;
}

vboard_event *trace_slot(int kind) {
  vboard_event *ev = g_ring ? ring_slot() : own_slot();
  memset(ev, 0, sizeof *ev);
  ev->kind = kind;
  ev->thread = thread_id();
  return ev;
}

}  // namespace

void trace_reset(bool fresh) {
  if (!g) g = new Trace();
  size_t bytes;
  void *area = share_area(AREA_TRACE, &bytes);
  g_ring = area && sizeof(Ring) <= bytes ? static_cast<Ring *>(area) : nullptr;
  const long setting = env_long("VOSTEL_SIM_TRACE_MAX", kDefaultTraceMax);
  const uint64_t max = setting > 0 ? static_cast<uint64_t>(setting) : 0;
  if (g_ring) {
    g_ring->max = max < kRingEvents ? max : kRingEvents;
    ring_trim();
  } else {
    g->max = static_cast<size_t>(max);
  }
  if (fresh || !g_ring) trace_clear();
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
  if (g_ring) {
    g_ring->next = g_ring->oldest = 0;
    return;
  }
  g->events.clear();
  g->head = 0;
}

size_t trace_size() {
  if (!g_ring) return g->events.size();
  // Never more than the ring holds, whatever a process that died in the
  // middle of an event left.
  const uint64_t kept = g_ring->next - g_ring->oldest;
  return static_cast<size_t>(kept < kRingEvents ? kept : kRingEvents);
}

bool trace_get(size_t index, vboard_event *out) {
  if (index >= trace_size() || !out) return false;
  if (g_ring) {
    *out = g_ring->events[(g_ring->oldest + index) % kRingEvents];
    return true;
  }
  const std::vector<vboard_event> &t = g->events;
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
