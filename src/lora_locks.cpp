// The driver's locks, the chip's ownership by a transmission, the clock,
// and the program's hooks around waits.
//
// A transmission owns the chip from its first mode write until it has
// ended, but holds the driver lock only while it writes: every other thread
// that takes the lock (take_driver) waits until the transmission is over,
// and the transmitting thread meanwhile runs the program's signal handlers,
// so that a Ctrl-C stops it. A thread that has to wait for the driver lock
// first lets the program's other threads run (lora_set_lock_wait: the
// binding lets go of the interpreter lock), and takes nothing back until it
// has let the driver lock go again.
#include <errno.h>
#include <time.h>

#include "lora.h"
#include "lora_internal.h"

pthread_mutex_t __mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t __bus = PTHREAD_MUTEX_INITIALIZER;

namespace {

// A wait for the driver lock (a transmission may own the chip for seconds)
// asks this often whether a signal should end it.
const long kInterruptCheckMs = 50;

// Asked on a waiting thread, outside every driver lock, whether a signal has
// come that ends its wait (lora_set_wait_interrupt). Set by the binding.
std::atomic<int (*)(int)> __wait_interrupted{nullptr};

// How a thread that must wait for the driver lock lets the program's other
// threads run meanwhile (lora_set_lock_wait): `begins` before it waits,
// `ends` once it has let the lock go again. Set by the binding.
std::atomic<void (*)(void)> __lock_wait_begins{nullptr};
std::atomic<void (*)(void)> __lock_wait_ends{nullptr};

// The transmission that owns the chip, if any: its thread. Guarded by
// __mutex; __transmission_over is signalled as it ends.
bool __transmitting = false;
pthread_t __transmitter;
pthread_cond_t __transmission_over = PTHREAD_COND_INITIALIZER;

// Whether a transmission of another thread owns the chip; the caller holds
// __mutex. (A signal handler that runs inside a transmission runs its calls
// inside it.)
bool other_transmits() { return __transmitting && !pthread_equal(__transmitter, pthread_self()); }

// The CLOCK_REALTIME moment, which pthread_mutex_timedlock counts on, of
// the next slice of a wait for a lock: kInterruptCheckMs on, or `deadline`
// when that comes first.
struct timespec slice_end(uint64_t deadline) {
  long slice_ns = kInterruptCheckMs * 1000000L;
  if (deadline != kNoDeadline) {
    uint64_t now = monotonic_us();
    uint64_t left_ns = now >= deadline ? 0 : (deadline - now) * 1000u;
    if (left_ns < (uint64_t)slice_ns) slice_ns = (long)left_ns;
  }
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += slice_ns;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  return until;
}

bool past(uint64_t deadline) { return deadline != kNoDeadline && monotonic_us() >= deadline; }

// __mutex itself, by `deadline`. With kInterruptible, the wait for it is
// cut into slices, and between two the program is asked whether a signal
// ends it.
LockResult lock_mutex(Interruptible how, uint64_t deadline) {
  if (pthread_mutex_trylock(&__mutex) == 0) return kLockTaken;
  lock_wait_begins();
  for (;;) {
    struct timespec until = slice_end(deadline);
    int rc = pthread_mutex_timedlock(&__mutex, &until);
    if (rc == 0) return kLockTaken;
    if (rc != ETIMEDOUT) return kLockInterrupted;
    if (past(deadline)) return kLockTimedOut;
    if (how == kInterruptible && interrupted(0)) return kLockInterrupted;
  }
}

}  // namespace

// ---- the clock ---------------------------------------------------------------

uint64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t deadline_after(int timeout_ms) {
  return timeout_ms < 0 ? kNoDeadline : monotonic_us() + (uint64_t)timeout_ms * 1000u;
}

// A poll never ends before the deadline.
int ms_left(uint64_t deadline) {
  if (deadline == kNoDeadline) return -1;
  uint64_t now = monotonic_us();
  if (now >= deadline) return 0;
  uint64_t ms = (deadline - now + 999) / 1000;
  return ms > (uint64_t)INT32_MAX ? INT32_MAX : (int)ms;
}

// The chip needs its reset pulse and its settling time whatever the
// program's timers do. Measured against an end on the monotonic clock, so
// the resumed sleeps add up to exactly the time asked.
void sleep_full(long usecs) {
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += usecs / 1000000;
  end.tv_nsec += (usecs % 1000000) * 1000;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec++;
    end.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

// ---- the program's hooks -------------------------------------------------------

bool interrupted(int signalled) {
  int (*check)(int) = __wait_interrupted.load();
  return check != nullptr && check(signalled) != 0;
}

void lock_wait_begins() {
  if (void (*f)(void) = __lock_wait_begins.load()) f();
}

void lock_wait_ends() {
  if (void (*f)(void) = __lock_wait_ends.load()) f();
}

void lora_set_wait_interrupt(int (*interrupted)(int signalled)) { __wait_interrupted = interrupted; }

void lora_set_lock_wait(void (*begins)(void), void (*ends)(void)) {
  __lock_wait_begins = begins;
  __lock_wait_ends = ends;
}

// ---- the driver lock and the chip's owner ----------------------------------------

LockResult take_driver(Interruptible how, uint64_t deadline) {
  for (;;) {
    LockResult r = lock_mutex(how, deadline);
    if (r != kLockTaken || !other_transmits()) return r;
    lock_wait_begins();
    struct timespec until = slice_end(deadline);
    pthread_cond_timedwait(&__transmission_over, &__mutex, &until);
    if (!other_transmits()) return kLockTaken;
    pthread_mutex_unlock(&__mutex);
    if (past(deadline)) return kLockTimedOut;
    if (how == kInterruptible && interrupted(0)) return kLockInterrupted;
  }
}

void transmission_begins() {
  __transmitting = true;
  __transmitter = pthread_self();
}

void transmission_ends() {
  __transmitting = false;
  pthread_cond_broadcast(&__transmission_over);
}

// The child runs only the thread that forked: a lock another thread held
// at that moment would stay held for ever, and a transmission is another
// thread's or the one this child goes on with.
void locks_after_fork() {
  pthread_mutex_init(&__mutex, nullptr);
  pthread_mutex_init(&__bus, nullptr);
  pthread_cond_init(&__transmission_over, nullptr);
  __transmitting = false;
}
