// The board lock, the board's own threads and its clock (lock.cpp).
//
// One lock guards the whole board. Unless a comment says otherwise, the
// board's internal functions are called with it held.
#ifndef VOSTEL_SIM_LOCK_H
#define VOSTEL_SIM_LOCK_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

namespace vsim {

void lock();  // not called with the lock held: it is not recursive
void unlock();
// The board exists (its first use is over); no lock held. The first use is
// board.cpp's board_first_use, the one call of this file upward: the board
// is built by whichever caller takes the lock first.
void ensure_built();
pthread_mutex_t *board_mutex();  // for a board thread's condition waits
// What taking board_mutex() returned (pthread_mutex_lock, a condition
// wait): a shared board's lock that its holder died with is recovered here.
void lock_taken(int rc);
// A shared board's lock is used from now on (share.cpp, before the board is
// built); `owner_dead` runs under it when its holder died holding it.
void lock_share(pthread_mutex_t *mutex, void (*owner_dead)());
void lock_before_fork();
void lock_after_fork_parent();
void lock_after_fork_child();
uint64_t now_us();     // CLOCK_MONOTONIC, shared by every process on the machine
struct timespec timespec_of_us(uint64_t us);  // a time or a span in microseconds, as a timespec
uint64_t thread_id();  // kernel tid of the caller

// Starts a detached board thread that takes no signals.
bool start_thread(void *(*fn)(void *));

struct Guard {
  Guard() { lock(); }
  ~Guard() { unlock(); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

}  // namespace vsim

#endif
