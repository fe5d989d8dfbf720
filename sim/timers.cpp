// A small timer facility for what belongs to one process (a line request's
// debouncing): a function runs on the process's timer thread, board lock
// held, at a given now_us() time. The thread starts with the first timer.
// A reset drops pending timers; a forked child starts without the thread.
// The chip's own timers are the board's clock (host.cpp).
#include <pthread.h>
#include <time.h>

#include <vector>

#include "lock.h"
#include "timers.h"

namespace vsim {

namespace {

struct Timer {
  uint64_t when_us;
  TimerFn fn;
  uint64_t arg;
};

struct Timers {
  std::vector<Timer> pending;
  pthread_cond_t cond;
  bool thread;
};
Timers *g;  // made once, never freed

void init_cond() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g->cond, &attr);
  pthread_condattr_destroy(&attr);
}

void *timer_main(void *) {
  pthread_mutex_t *mutex = board_mutex();
  lock_taken(pthread_mutex_lock(mutex));
  for (;;) {
    std::vector<Timer> &ts = g->pending;
    if (ts.empty()) {
      lock_taken(pthread_cond_wait(&g->cond, mutex));
      continue;
    }
    size_t first = 0;
    for (size_t i = 1; i < ts.size(); i++)
      if (ts[i].when_us < ts[first].when_us) first = i;
    uint64_t now = now_us();
    if (ts[first].when_us > now) {
      struct timespec until = timespec_of_us(ts[first].when_us);
      lock_taken(pthread_cond_timedwait(&g->cond, mutex, &until));
      continue;
    }
    Timer t = ts[first];
    ts.erase(ts.begin() + static_cast<long>(first));
    t.fn(t.arg);
  }
  return nullptr;
}

}  // namespace

void timers_clear() {
  if (!g) {
    g = new Timers();
    init_cond();
  }
  g->pending.clear();
}

void timers_after_fork() {
  if (!g) return;
  init_cond();
  g->thread = false;
  g->pending.clear();
}

void timer_at(uint64_t when_us, TimerFn fn, uint64_t arg) {
  g->pending.push_back(Timer{when_us, fn, arg});
  if (!g->thread) g->thread = start_thread(timer_main);
  pthread_cond_signal(&g->cond);
}

}  // namespace vsim
