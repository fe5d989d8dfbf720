// The board as a whole: what makes it at first use, what a reset does to
// each part and in which order, and how a forked child takes it over. The
// parts (settings, faults, trace, counters, timers, the descriptor table,
// the devices, the chip and the air) each keep their own state; this file
// only calls them.
#include <errno.h>
#include <pthread.h>

#include "air_radio.h"
#include "air_transport.h"
#include "board.h"
#include "counters.h"
#include "faults.h"
#include "gpio_cdev.h"
#include "gpio_lines.h"
#include "host.h"
#include "libc.h"
#include "lock.h"
#include "settings.h"
#include "share.h"
#include "spidev.h"
#include "sx1276.h"
#include "sysfs_gpio.h"
#include "timers.h"
#include "trace.h"

namespace vsim {

namespace {

void before_fork() { lock_before_fork(); }
void after_fork_parent() { lock_after_fork_parent(); }

bool g_built;  // board_first_use ran in this process or its parent

// The child has one thread: the one that forked. The board's own threads are
// gone, so the lock starts free and the timers start over. Its counts start
// at zero in a slot of its own.
void after_fork_child() {
  lock_after_fork_child();
  gpio_lines_after_fork(share_after_fork_child());
  count_here();
  vfiles_after_fork();
  if (!g_built) return;  // the board was never used: nothing to take apart
  timers_after_fork();
  clock_after_fork();
  chip_after_fork();
  cdev_after_fork();
  air_after_fork();
}

// At load, before the program runs: the fork handlers are registered before
// any of the program's, so in a child the board is whole again (its lock
// free) before a handler of the program's closes a board descriptor. The
// rest of the board is made on first use.
__attribute__((constructor)) void board_load() {
  int saved = errno;
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  errno = saved;
}

// `first`: the process's first use, which on a shared board that another
// process set up leaves the shared parts standing.
void reset_parts(bool first) {
  const bool fresh = share_first_setup() || !first;
  read_settings();
  vfiles_reset();
  faults_clear();
  trace_reset(fresh);
  timers_clear();
  clock_reset(fresh);
  gpio_sysfs_reset();
  gpio_lines_reset(fresh);
  cdev_reset_all();
  spidev_reset_all(fresh);
  chip_reset(fresh);
  air_reset(fresh);
}

}  // namespace

void board_reset() { reset_parts(false); }

// Runs once, from the first lock(): a board joined by name is joined first
// (its lock is then the one taken, its table of counts the one counted in),
// and the lock is taken here directly.
void board_first_use() {
  g_built = true;
  if (share_named()) {
    int dir = transport_dir_fd();
    share_join(dir);
    if (dir >= 0) real().close(dir);
  }
  counters_on_board();  // once the board is known shared, its counts are there
  pthread_mutex_t *mutex = board_mutex();
  lock_taken(pthread_mutex_lock(mutex));
  reset_parts(true);
  pthread_mutex_unlock(mutex);
}

}  // namespace vsim
