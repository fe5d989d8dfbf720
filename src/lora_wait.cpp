// Reception waits and the listener thread: arming the chip for RxDone on
// DIO0, the waits in progress and their wake-up descriptors, the listener,
// lora_wait_for_packet and lora_on_receive.
//
// The listener thread is never cancelled. It waits on DIO0 and on a wake-up
// descriptor in one poll; a stop sets its flag and wakes it, and it ends at
// its next check, outside any driver lock and outside the interpreter. Every
// reception wait has such a descriptor too, so a shutdown ends it at once.
// The listener's callback, registered by the binding, is the driver's only
// call upward.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "gpio.h"
#include "lora.h"
#include "lora_internal.h"

pthread_mutex_t __registration = PTHREAD_MUTEX_INITIALIZER;

// The listener thread and what stops it. One block per thread, so a thread
// that is still finishing after a stop never mistakes a newer thread's state
// for its own. Made by start_listener, freed by end_listener (or by the
// thread itself, once detached).
struct Listener {
  pthread_t thid;
  int wakefd;
  std::atomic<bool> stop{false};
  std::atomic<bool> detached{false};
  // The signals blocked on the thread that started the listener: the
  // listener runs with them, callback included, so that what the callback
  // starts (threads, programs, which inherit the mask) sees the program's
  // signals. Its waits block every signal (`all`) for as long as they wait.
  sigset_t program_mask;
  sigset_t all;
};

namespace {

// A wait on DIO0 that fails at once (edge file gone, poll error) is retried
// after this pause instead of spinning.
const int kListenerRetryMs = 100;
// How long a shutdown waits at most for the reception waits it ended to leave.
const int kWaitsLeaveMs = 1000;

// The registered callback and the listener's slot: written under
// __registration (lora_on_receive, take_listener), read by the listener.
std::atomic<void (*)(void)> __callback{nullptr};
std::atomic<Listener *> __listener{nullptr};
// Whether a listener may be started: from a bring-up until a shutdown
// begins, so that no registration racing a close() leaves one behind.
// Guarded by __registration.
bool __accepting = false;
thread_local Listener *tls_listener = nullptr;  // set on the listener thread

// A reception wait in progress, kept on the waiting thread's stack; a
// shutdown wakes it through `wakefd`. The list is guarded by __registration.
struct Wait {
  int wakefd;
  std::atomic<bool> ended{false};  // set with the wake-up: it arms no chip after that
  bool poked = false;              // woken to look again (poke_other_waiters); __registration
  Wait *next;
};
Wait *__waits = nullptr;

// Wake-up descriptors of reception waits that ended, kept for the next
// ones: making and closing one for every wait would cost two system calls.
// Guarded by __registration; kept only while the radio is up, so a closed
// radio holds none.
const int kSpareWakefds = 4;
int __spare_wakefds[kSpareWakefds];
int __spare_count = 0;

// ---- arming --------------------------------------------------------------------

// Whether the chip already listens as an arming would leave it: continuous
// receive, only the receive interrupts unmasked, DIO0 on RxDone. An arming
// over it then writes nothing: standby would end the reception of a packet
// that is on the air now. Under the driver and bus locks.
bool armed_for_rx() {
  return reg_read(REG_OP_MODE) == MODE_RX_CONTINUOUS && reg_read(REG_IRQ_FLAGS_MASK) == IRQ_MASK_RX_ONLY &&
         reg_read(REG_DIO_MAPPING_1) == DIO_MAPPING_RX_DONE;
}

// The arming proper, under the driver lock: DIO0 routed to RxDone, the edge
// selected and acknowledged, continuous receive. The edge is acknowledged
// before the chip listens, so a packet that ends at once still wakes the
// poll. The line's result, negative when it cannot be armed; *waiting tells
// whether a packet already waits to be read.
int arm_locked(bool *waiting) {
  Lock bus(__bus);  // the arming is a held sequence
  bool armed = armed_for_rx();
  if (!armed) {
    reg_write(REG_OP_MODE, MODE_STDBY);
    reg_write(REG_IRQ_FLAGS_MASK, IRQ_MASK_RX_ONLY);
    reg_write(REG_DIO_MAPPING_1, DIO_MAPPING_RX_DONE);
  }
  int res = gpio_line_arm(__irq);
  *waiting = packet_waiting();
  if (!armed) reg_write(REG_OP_MODE, MODE_RX_CONTINUOUS);
  return res;
}

// Polls DIO0 until `deadline`. A signal that cuts the poll short ends the
// wait only when the program says so (a handler raised); otherwise the poll
// goes on for the time that is left. `ended` (a shutdown began, or this
// process is a child forked meanwhile) ends it as a wake-up does.
int poll_until(uint64_t deadline, int wakefd, const std::atomic<bool> &ended, Interruptible how) {
  for (;;) {
    int res = gpio_line_wait(__irq, ms_left(deadline), wakefd);
    if (res != -1 || errno != EINTR) return res;
    if (how == kUninterruptible || interrupted(1)) return -EINTR;
    if (ended) return GPIO_WOKEN;
  }
}

// ---- wake-ups --------------------------------------------------------------------

void wake(int wakefd) {
  uint64_t one = 1;
  if (write(wakefd, &one, sizeof one) < 0) {
    // An eventfd write fails only when its counter is full: it is awake.
  }
}

// Takes back every wake-up written so far, so the next poll sleeps again.
void drain_wakeups(int wakefd) {
  uint64_t n;
  if (read(wakefd, &n, sizeof n) < 0) {
    // EAGAIN: nothing was pending.
  }
}

// Pauses for `ms` with the signals of `mask` blocked; true, with the
// wake-ups taken back, when `wakefd` ended it.
bool pause_or_wake(int wakefd, int ms, const sigset_t *mask) {
  struct pollfd pfd;
  pfd.fd = wakefd;
  pfd.events = POLLIN;
  pfd.revents = 0;
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  if (ppoll(&pfd, 1, &ts, mask) <= 0 || (pfd.revents & POLLIN) == 0) return false;
  drain_wakeups(wakefd);
  return true;
}

// Ends every reception wait in progress; the caller holds __registration.
void wake_waits() {
  for (Wait *w = __waits; w != nullptr; w = w->next) {
    w->ended = true;
    wake(w->wakefd);
  }
}

// An arming acknowledges the edges caught so far on DIO0, also those that
// another thread's wait has not yet taken: that one would then sleep on,
// with the packet that made the edge waiting and DIO0 high for good. So the
// arming that finds a packet waiting wakes every other wait and the listener
// (not the one on `mine`): each looks again, finds the packet, and ends as
// for an edge; a wait woken after it had ended takes the wake-up back when
// it leaves.
void poke_other_waiters(int mine) {
  Lock reg(__registration);
  for (Wait *w = __waits; w != nullptr; w = w->next) {
    if (w->wakefd == mine) continue;
    w->poked = true;
    wake(w->wakefd);
  }
  Listener *l = __listener.load();
  if (l != nullptr && l->wakefd != mine && l->wakefd >= 0) wake(l->wakefd);
}

// A wake-up descriptor for a reception wait, or -1; the caller holds
// __registration.
int take_wakefd() {
  if (__spare_count > 0) return __spare_wakefds[--__spare_count];
  return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Keeps the descriptor of a wait that ended for the next one, with the
// wake-up it got (`woken`) taken back; the caller holds __registration.
void give_back_wakefd(int fd, bool woken) {
  if (woken) drain_wakeups(fd);
  if (__accepting && __spare_count < kSpareWakefds) {
    __spare_wakefds[__spare_count++] = fd;
  } else {
    close(fd);
  }
}

void close_spare_wakefds() {
  while (__spare_count > 0) close(__spare_wakefds[--__spare_count]);
}

// ---- one wait ----------------------------------------------------------------------

// Arms the chip so that DIO0 rises on RxDone, enters continuous receive and
// waits until `deadline`, the wait for the lock included. Returns the
// wait's result: 1 for a packet, 0 when the time ran out (also before the
// chip could be armed), GPIO_WOKEN when `wakefd` fired or, without a word to
// the chip, when `ended` was set first: a shutdown has begun, and the radio
// may be another one by now; -EINTR when a signal handler raised. A packet
// that already waits keeps DIO0 high, so that no edge would ever come for
// it or any packet after it: the wait ends at once (1), and the packet
// stays for the reader.
int arm_and_wait(uint64_t deadline, int wakefd, const std::atomic<bool> &ended, Interruptible how) {
  switch (take_driver(how, deadline)) {
    case kLockTaken:
      break;
    case kLockTimedOut:
      return 0;
    case kLockInterrupted:
      return -EINTR;
  }
  if (ended) {
    pthread_mutex_unlock(&__mutex);
    lock_wait_ends();
    return GPIO_WOKEN;
  }
  bool waiting;
  int res = arm_locked(&waiting);
  pthread_mutex_unlock(&__mutex);
  lock_wait_ends();
  if (res < 0) return res;
  if (waiting) {
    poke_other_waiters(wakefd);
    return 1;
  }
  // A signal that came while the lock was taken has run its handler by now,
  // and interrupts no poll any more.
  if (how == kInterruptible && interrupted(0)) return -EINTR;
  return poll_until(deadline, wakefd, ended, how);
}

// Takes a wait out of the list; a fork in a signal handler during the wait
// leaves the child with an empty list, with nothing to take it out of. The
// caller holds __registration.
void unlist(Wait *w) {
  for (Wait **p = &__waits; *p != nullptr; p = &(*p)->next) {
    if (*p == w) {
      *p = w->next;
      return;
    }
  }
}

// ---- the listener ------------------------------------------------------------------

void free_listener(Listener *l) {
  if (l->wakefd >= 0) close(l->wakefd);
  delete l;
}

int start_listener() {
  Listener *l = new (std::nothrow) Listener;
  if (l == nullptr) return LORA_ERR_THREAD;
  l->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wakefd < 0) {
    delete l;
    return LORA_ERR_THREAD;
  }
  // The listener takes no signals while it waits: they belong to the
  // program's threads (a Ctrl-C must reach the interpreter's main thread,
  // not cut a wait short). It starts with all blocked, and runs with the
  // starter's mask from its first statement on.
  sigfillset(&l->all);
  pthread_sigmask(SIG_SETMASK, &l->all, &l->program_mask);
  int rc = pthread_create(&l->thid, nullptr, __thread_wait, l);
  pthread_sigmask(SIG_SETMASK, &l->program_mask, nullptr);
  if (rc != 0) {
    free_listener(l);
    return LORA_ERR_THREAD;
  }
  __listener = l;
  return LORA_OK;
}

// Stops the listener thread, if one runs, and waits until it has ended; true
// when there was one.
bool stop_listener() {
  Listener *l = take_listener(kStopListenerOnly);
  if (l == nullptr) return false;
  end_listener(l);
  return true;
}

}  // namespace

// ---- what the lifecycle uses ----------------------------------------------------------

// kStopForShutdown also closes registration (no listener starts until the
// next bring-up) and ends every reception wait in progress.
Listener *take_listener(ListenerStop how) {
  Lock reg(__registration);
  if (how == kStopForShutdown) {
    __accepting = false;
    wake_waits();
    close_spare_wakefds();
  }
  __callback = nullptr;
  Listener *l = __listener.exchange(nullptr);
  if (l != nullptr) l->stop = true;
  return l;
}

// Never under __lifecycle, nor with the interpreter lock held: the callback
// may be waiting for either.
void end_listener(Listener *l) {
  if (l == tls_listener) {
    l->detached = true;
    pthread_detach(pthread_self());
    return;
  }
  wake(l->wakefd);
  pthread_join(l->thid, nullptr);
  free_listener(l);
}

void open_registration() {
  Lock reg(__registration);
  __accepting = true;
}

// A bound keeps a wait that runs a signal handler calling close() from
// holding a shutdown up for ever: a wait polls DIO0's descriptor without a
// lock, and a number closed under it could name another file of the next
// bring-up by then.
void let_waits_leave() {
  for (int i = 0; i < kWaitsLeaveMs; i++) {
    {
      Lock reg(__registration);
      if (__waits == nullptr) return;
    }
    usleep(1000);
  }
}

// The listener and every wait in progress are gone in the child.
void wait_after_fork() {
  pthread_mutex_init(&__registration, nullptr);
  __accepting = false;
  // A wait of the thread that forked (from a signal handler run inside it)
  // ends when the handler returns: the child has no radio to wait on.
  for (Wait *w = __waits; w != nullptr; w = w->next) w->ended = true;
  __waits = nullptr;
  close_spare_wakefds();  // shared with the parent, whose waits use them
  __callback = nullptr;
  // The listener's wake-up descriptor is shared with the parent's listener:
  // the child never writes to it.
  Listener *l = __listener.exchange(nullptr);
  if (l != nullptr && l != tls_listener) {
    close(l->wakefd);
    delete l;
  }
  if (tls_listener != nullptr) {
    // Forked from inside the callback: this thread ends, and frees its
    // block, once the callback returns. Until then it is a thread of the
    // child's program like any other, whose waits have descriptors of
    // their own.
    Listener *self = tls_listener;
    close(self->wakefd);
    self->wakefd = -1;
    self->stop = true;
    self->detached = true;
    tls_listener = nullptr;
    gpio_waits_block(nullptr);
  }
}

// ---- the operations ---------------------------------------------------------------

int lora_wait_for_packet(int timeout) {
  const uint64_t deadline = deadline_after(timeout);  // the whole call counts
  // After a reset() the chip is in FSK mode until a bring-up: no LoRa packet
  // would end the wait.
  if (__out_of_lora) return LORA_ERR_NOT_LORA;
  // A callback that waits uses the listener's own descriptor, so that
  // stopping the listener also ends the wait it is in.
  Listener *self = tls_listener;
  Wait w;
  bool up;
  {
    Lock reg(__registration);
    up = __accepting;  // a shutdown that already began leaves nothing to wait on
    w.wakefd = !up ? -1 : self != nullptr ? self->wakefd : take_wakefd();
    if (w.wakefd >= 0) {
      w.next = __waits;
      __waits = &w;
    }
  }
  if (!up) return LORA_OK;
  if (w.wakefd < 0) {
    // No descriptor left: a wait that cannot be set up returns after arming.
    (void)arm_and_wait(deadline_after(0), -1, w.ended, kInterruptible);
    return LORA_OK;
  }
  // Woken to look again (poked), it ends as for an edge: the packet that
  // another arming found is waiting.
  (void)arm_and_wait(deadline, w.wakefd, w.ended, kInterruptible);
  Lock reg(__registration);
  unlist(&w);
  if (self == nullptr) give_back_wakefd(w.wakefd, w.ended || w.poked);
  return LORA_OK;
}

void *__thread_wait(void *p) {
  Listener *self = static_cast<Listener *>(p);
  if (self == nullptr) return nullptr;  // only lora_on_receive starts a listener
  tls_listener = self;
  gpio_waits_block(&self->all);
  pthread_sigmask(SIG_SETMASK, &self->program_mask, nullptr);
  { Lock reg(__registration); }  // until the starter has published this thread
  while (!self->stop) {
    unsigned taken = __packets_taken;
    int res = arm_and_wait(kNoDeadline, self->wakefd, self->stop, kUninterruptible);
    // A wake-up is a stop, or one meant for nobody (it is taken back either
    // way, or the poll would return at once for ever): no packet, no call.
    if (res == GPIO_WOKEN) {
      drain_wakeups(self->wakefd);
      continue;
    }
    if (res < 0 && pause_or_wake(self->wakefd, kListenerRetryMs, &self->all)) continue;
    if (self->stop) break;
    void (*cb)(void) = __callback.load();
    if (cb == nullptr) continue;
    cb();
    drop_unread_packet(taken);
  }
  tls_listener = nullptr;
  gpio_waits_block(nullptr);  // `all` goes with the block
  if (self->detached) free_listener(self);
  return nullptr;
}

int lora_on_receive(void (*cb)(void)) {
  if (cb == nullptr) return stop_listener() ? 1 : 0;
  if (__out_of_lora) return LORA_ERR_NOT_LORA;  // the listener would hear nothing
  Lock reg(__registration);
  if (!__accepting) return LORA_ERR_CLOSED;
  __callback = cb;
  if (__listener.load() != nullptr) return LORA_OK;
  int res = start_listener();
  if (res != LORA_OK) __callback = nullptr;
  return res;
}
