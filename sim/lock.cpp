// The board lock, the board's own threads and its clock.
//
// One lock guards the whole board. It is taken by the libc wrappers, the
// board's threads (timers, the air's reader) and the C API; the first taking
// builds the board (board_first_use). Nothing here has a destructor that runs
// at exit: threads may still use the board while the process ends.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "libc.h"
#include "lock.h"

namespace vsim {

namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
// The lock in use: the private mutex, or a shared board's robust one.
pthread_mutex_t *g_lock = &g_mutex;
void (*g_owner_dead)();

__thread uint64_t t_tid __attribute__((tls_model("initial-exec")));

}  // namespace

void ensure_built() { pthread_once(&g_once, board_first_use); }

void lock() {
  ensure_built();
  lock_taken(pthread_mutex_lock(g_lock));
}
void unlock() { pthread_mutex_unlock(g_lock); }

// A process that died holding a shared board's lock left the board as it
// was at that moment: the lock is made whole and what the dead held let go.
void lock_taken(int rc) {
  if (rc != EOWNERDEAD) return;
  pthread_mutex_consistent(g_lock);
  if (g_owner_dead) g_owner_dead();
}

void lock_share(pthread_mutex_t *mutex, void (*owner_dead)()) {
  g_lock = mutex;
  g_owner_dead = owner_dead;
}

pthread_mutex_t *board_mutex() { return g_lock; }

void lock_before_fork() { lock_taken(pthread_mutex_lock(g_lock)); }
void lock_after_fork_parent() { pthread_mutex_unlock(g_lock); }
// The child has one thread, the one that forked: a private lock starts
// free; a shared board's is the parent's to let go, as fork returns there.
void lock_after_fork_child() {
  if (g_lock == &g_mutex) pthread_mutex_init(&g_mutex, nullptr);
  t_tid = 0;
}

// Board threads are detached and take no signals: those belong to the
// program (an interpreter's SIGINT handling among them).
bool start_thread(void *(*fn)(void *)) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, fn, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc == 0;
}

uint64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct timespec timespec_of_us(uint64_t us) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  return ts;
}

uint64_t thread_id() {
  if (!t_tid) t_tid = static_cast<uint64_t>(real().syscall(SYS_gettid));
  return t_tid;
}

}  // namespace vsim
