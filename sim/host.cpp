// The chip's clock, and which process of a shared board keeps it and the
// antenna (host.h has the rules).
//
// The timers and the host's slot live where the chip does: in this process
// on a private board, in the board's mapping on a shared one. The clock
// thread of each process that uses the chip waits on one futex word there,
// rung by every change; the host's sleeps until the first timer is due and
// fires it, the others look every half second whether the host still runs.
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <atomic>

#include "host.h"
#include "lock.h"
#include "share.h"

namespace vsim {

namespace {

// A process that is not the host looks this often whether the host runs.
const uint64_t kStandbyLookUs = 500 * 1000;

struct Armed {
  int on;
  uint64_t when_us;
  uint64_t arg;
};

struct Clock {
  std::atomic<uint32_t> bell;     // rung by every change of the timers or the host
  std::atomic<int> sleepers;      // clock threads waiting on it
  int host;                       // the host's slot + 1; 0: none yet, or it left
  Armed timers[CLOCK_KINDS];
};

Clock g_own_clock;
Clock *g_clock = &g_own_clock;
ClockFn g_fire[CLOCK_KINDS];
void (*g_job[JOB_KINDS])();
bool g_thread;   // this process's clock thread runs
bool g_hosting;  // this process took the clock and antenna (its thread runs)
bool g_leaving;  // this process exits: it takes nothing over any more

bool am_host() { return !shared() || (g_hosting && g_clock->host == share_me() + 1); }

void ring() {
  g_clock->bell.fetch_add(1);
  if (g_clock->sleepers.load() > 0) share_futex(&g_clock->bell, FUTEX_WAKE, INT_MAX, nullptr);
}

void *clock_main(void *);

void ensure_thread() {
  if (!g_thread) g_thread = start_thread(clock_main);
}

// This process keeps the clock and is the antenna from now on.
void take_over() {
  g_clock->host = share_me() + 1;
  g_hosting = true;
  ensure_thread();
  share_listen(false);  // the others' jobs come as notes
  if (g_job[JOB_TAKE_OVER]) g_job[JOB_TAKE_OVER]();
  ring();
}

// The host's turn: fires the first due timer; false when none is due, with
// the time of the next one in `next` (UINT64_MAX: none).
bool fire_due(uint64_t *next) {
  const uint64_t now = now_us();
  int due = -1;
  *next = UINT64_MAX;
  for (int k = 0; k < CLOCK_KINDS; k++) {
    const Armed &t = g_clock->timers[k];
    if (!t.on) continue;
    if (t.when_us <= now && (due < 0 || t.when_us < g_clock->timers[due].when_us)) due = k;
    if (t.when_us > now && t.when_us < *next) *next = t.when_us;
  }
  if (due < 0) return false;
  Armed &t = g_clock->timers[due];
  t.on = 0;
  if (g_fire[due]) g_fire[due](t.arg);
  return true;
}

// Whether the clock and antenna are nobody's: no host yet, or it left, or
// this process's slot is the host's (a process gone before it), or, when
// `look` is allowed, the host's process is gone.
bool host_gone(bool look) {
  const int h = g_clock->host;
  return h == 0 || h == share_me() + 1 || (look && !share_alive(h - 1));
}

void *clock_main(void *) {
  bool look = false;
  lock();
  for (;;) {
    const uint32_t seen = g_clock->bell.load();
    if (!am_host() && !g_leaving && host_gone(look)) take_over();
    uint64_t next = UINT64_MAX;
    const bool host = am_host();
    if (host && fire_due(&next)) continue;
    struct timespec wait;
    const uint64_t now = now_us();
    if (!host) wait = timespec_of_us(kStandbyLookUs);
    else if (next != UINT64_MAX) wait = timespec_of_us(next > now ? next - now : 0);
    Clock *clock = g_clock;  // a reset sets the pointer again, under the lock
    unlock();
    clock->sleepers.fetch_add(1);
    long r = share_futex(&clock->bell, FUTEX_WAIT, seen, (host && next == UINT64_MAX) ? nullptr : &wait);
    look = !host && r < 0 && errno == ETIMEDOUT;
    clock->sleepers.fetch_sub(1);
    lock();
  }
  return nullptr;
}

void deliver_job(const Note &n) {
  if (am_host() && n.pin >= 0 && n.pin < JOB_KINDS && g_job[n.pin]) g_job[n.pin]();
}

// A host that exits leaves the clock and antenna to the processes in
// standby, which take over as soon as they wake.
void host_leaves() {
  if (!shared()) return;
  g_leaving = true;
  if (!am_host()) return;
  g_clock->host = 0;
  g_hosting = false;
  ring();
}

}  // namespace

void clock_handle(ChipTimer kind, ClockFn fn) { g_fire[kind] = fn; }

void clock_at(ChipTimer kind, uint64_t when_us, uint64_t arg) {
  Armed &t = g_clock->timers[kind];
  t.when_us = when_us;
  t.arg = arg;
  t.on = 1;
  host_claim();
  ensure_thread();  // the host's fires it; another's stands by
  ring();
}

void host_handle(HostJob job, void (*fn)()) { g_job[job] = fn; }

bool host_claim() {
  if (am_host()) return true;
  if (g_leaving || !host_gone(true)) return false;  // a leaving process's work goes to whoever takes over
  take_over();
  return true;
}

void host_post(HostJob job) {
  const int h = g_clock->host;
  if (h > 0) share_send(share_bit(h - 1), Note{NOTE_HOST, job, 0, 0});
}

void host_standby() {
  if (shared()) ensure_thread();
}

void clock_reset(bool fresh) {
  size_t bytes;
  void *area = share_area(AREA_CLOCK, &bytes);
  static_assert(sizeof(Clock) <= 4096, "the clock outgrew its part of the mapping");
  g_clock = area && sizeof(Clock) <= bytes ? static_cast<Clock *>(area) : &g_own_clock;
  if (g_clock == &g_own_clock) fresh = true;
  share_on_note(NOTE_HOST, deliver_job);
  share_on_exit(host_leaves);
  if (fresh)
    for (Armed &t : g_clock->timers) t.on = 0;
  ring();
}

void clock_after_fork() {
  g_thread = false;
  g_hosting = false;
  if (shared()) return;
  for (Armed &t : g_clock->timers) t.on = 0;
  g_clock->sleepers.store(0);  // the parent's threads are not the child's
}

}  // namespace vsim
