// The board lock, the board's own threads and its clock.
//
// One lock guards the whole board. It is taken by the libc wrappers, the
// board's threads (timers, the air's reader) and the C API; the first taking
// builds the board (board_first_use). Nothing here has a destructor that runs
// at exit: threads may still use the board while the process ends.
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

__thread uint64_t t_tid __attribute__((tls_model("initial-exec")));

}  // namespace

void ensure_built() { pthread_once(&g_once, board_first_use); }

void lock() {
  ensure_built();
  pthread_mutex_lock(&g_mutex);
}
void unlock() { pthread_mutex_unlock(&g_mutex); }

pthread_mutex_t *board_mutex() { return &g_mutex; }

void lock_before_fork() { pthread_mutex_lock(&g_mutex); }
void lock_after_fork_parent() { pthread_mutex_unlock(&g_mutex); }
// The child has one thread, the one that forked: the lock starts free.
void lock_after_fork_child() {
  pthread_mutex_init(&g_mutex, nullptr);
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

uint64_t thread_id() {
  if (!t_tid) t_tid = static_cast<uint64_t>(real().syscall(SYS_gettid));
  return t_tid;
}

}  // namespace vsim
