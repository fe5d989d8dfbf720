// Counts of what a process did on the board (vboard_count), kept where other
// processes read them (vboard_count_process): a table of slots, one per
// process, each with its pid and its counts. Counting takes no lock.
//
// Which table a process counts in:
//   - on a private board, its family's. On hardware a process and its
//     forked children drive one chip; here each has a copy of the board, so
//     what a child does never shows in its parent's board. What it did on the
//     board's files still shows: the table is mapped shared when the board
//     loads, so the loading process and every process forked from it, and
//     from those, count in one table. A process that executes a program
//     loads the board anew and would lose the mapping: the table is a memfd,
//     which the first board of the family names in the environment by its
//     path under /proc (VOSTEL_SIM_COUNTS), and a board loaded after an exec
//     maps the same table and goes on counting in its process's slot;
//   - on a board that several processes share (share.cpp), the board's, in
//     the mapping they have in common: every process on the board counts
//     there, whichever runner started it, and reads the counts of any other.
//     A slot there holds its process's start time too, so that a process
//     that executes a program (the same pid and start) goes on in its slot
//     while one that merely got a dead one's pid starts from zero. A process
//     learns that its board is shared when the board is first used, until
//     then counting in its family's table: it carries what it counted there
//     (before an exec, say) into its slot on the board and gives the family
//     slot up, so that no one reads its counts where they no longer grow.
//     Its forks count on the board from the start.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "counters.h"
#include "libc.h"
#include "settings.h"
#include "share.h"

namespace vsim {

namespace {

const int kCounterCount = 16;
const int kProcessSlots = 256;
const int kSlotClaiming = -1;  // pid of a slot being zeroed for a new owner
const char kTableEnv[] = "VOSTEL_SIM_COUNTS";  // /proc/<pid>/fd/<n> of the family's table
const char kTableName[] = "vostel-counts";
const char kTableLink[] = "/memfd:vostel-counts";  // what /proc shows of its descriptor

// Counters of this process. They live in its slot of a table below, where
// a parent reads them after a forked child has exited; in the private array
// when the table has no slot for it. Set at load, at the board's first use
// (other threads wait for it before they count) and in a forked child.
std::atomic<uint64_t> g_private_counters[kCounterCount];
std::atomic<uint64_t> *g_counters = g_private_counters;

struct ProcessSlot {
  std::atomic<int> pid;  // 0 while free
  uint64_t start;        // on a shared board, its start time (share_start); 0 in a family's table
  std::atomic<uint64_t> counters[kCounterCount];
};
// A slot must work from several processes at once: no lock behind the atomics.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the counts shared across fork need lock-free atomics");

ProcessSlot *g_family;  // the family's table; nullptr when the mapping failed
ProcessSlot *g_board;   // the shared board's table, once this process counts there
ProcessSlot *g_mine;    // this process's slot (nullptr: the private array)

ProcessSlot *take_slot(ProcessSlot *s, int from, int pid, uint64_t start) {
  if (!s->pid.compare_exchange_strong(from, kSlotClaiming)) return nullptr;
  for (int i = 0; i < kCounterCount; i++) s->counters[i].store(0);
  s->start = start;
  s->pid.store(pid);
  return s;
}

// A zeroed slot for `pid` in `table`: the one with its pid (a process gone
// whose pid was reused), else a free one, else one whose process is gone.
// nullptr when every slot is live.
ProcessSlot *claim_slot(ProcessSlot *table, int pid, uint64_t start) {
  if (!table) return nullptr;
  for (int i = 0; i < kProcessSlots; i++)
    if (table[i].pid.load() == pid) return take_slot(&table[i], pid, pid, start);
  for (int i = 0; i < kProcessSlots; i++)
    if (table[i].pid.load() == 0)
      if (ProcessSlot *s = take_slot(&table[i], 0, pid, start)) return s;
  for (int i = 0; i < kProcessSlots; i++) {
    int old = table[i].pid.load();
    if (old > 0 && kill(old, 0) < 0 && errno == ESRCH)
      if (ProcessSlot *s = take_slot(&table[i], old, pid, start)) return s;
  }
  return nullptr;
}

ProcessSlot *find_slot(ProcessSlot *table, int pid) {
  if (!table || pid <= 0) return nullptr;
  for (int i = 0; i < kProcessSlots; i++)
    if (table[i].pid.load() == pid) return &table[i];
  return nullptr;
}

// The slot this very process had in `table` before it executed its
// program, or nullptr.
ProcessSlot *own_slot(ProcessSlot *table, int pid, uint64_t start) {
  ProcessSlot *s = find_slot(table, pid);
  return s && s->start == start ? s : nullptr;
}

void count_in(ProcessSlot *s) {
  g_mine = s;
  g_counters = s ? s->counters : g_private_counters;
}

bool valid(int counter) { return counter >= 0 && counter < kCounterCount; }

const size_t kTableSize = sizeof(ProcessSlot) * kProcessSlots;
static_assert(kTableSize <= 64 * 1024, "the counts outgrew their part of a shared board's mapping");

// The table of the family this process belongs to, when the environment
// names one that can be mapped: this process was started by exec from one
// that counts there.
ProcessSlot *family_table() {
  const char *path = env_text(kTableEnv);
  if (!path) return nullptr;
  int fd = real().open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Only a table a board made (a memfd of this name) has the size to map.
  char self[64], target[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  long n = real().syscall(SYS_readlinkat, AT_FDCWD, self, target, sizeof target - 1);
  target[n > 0 ? n : 0] = 0;
  void *table = MAP_FAILED;
  if (strncmp(target, kTableLink, sizeof kTableLink - 1) == 0)
    table = mmap(nullptr, kTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  real().close(fd);
  return table == MAP_FAILED ? nullptr : static_cast<ProcessSlot *>(table);
}

// A new table, named in the environment for the programs the family runs.
// Its descriptor stays open (close-on-exec): they find it through /proc.
ProcessSlot *new_table() {
  int fd = static_cast<int>(real().syscall(SYS_memfd_create, kTableName, MFD_CLOEXEC));
  if (fd < 0) return nullptr;
  void *table = MAP_FAILED;
  if (ftruncate(fd, (off_t)kTableSize) == 0)
    table = mmap(nullptr, kTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (table == MAP_FAILED) {
    real().close(fd);
    return nullptr;
  }
  ProcessSlot *slots = static_cast<ProcessSlot *>(table);
  for (int i = 0; i < kProcessSlots; i++) new (&slots[i]) ProcessSlot();
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd/%d", (int)getpid(), fd);
  setenv(kTableEnv, path, 1);
  return slots;
}

// At load, before the program runs: the process table exists before the
// first fork. After an exec the process keeps its slot and its counts.
__attribute__((constructor)) void counters_load() {
  int saved = errno;
  g_family = family_table();
  if (!g_family) g_family = new_table();
  if (ProcessSlot *mine = own_slot(g_family, static_cast<int>(getpid()), 0))
    count_in(mine);
  else
    count_here();
  errno = saved;
}

}  // namespace

void count_here() {
  int saved = errno;
  ProcessSlot *table = g_board ? g_board : g_family;
  count_in(claim_slot(table, static_cast<int>(getpid()), g_board ? share_start() : 0));
  for (int i = 0; i < kCounterCount; i++) g_counters[i].store(0);
  errno = saved;
}

void counters_on_board() {
  size_t bytes;
  ProcessSlot *table = static_cast<ProcessSlot *>(share_area(AREA_COUNTS, &bytes));
  if (!table || kTableSize > bytes || g_board == table) return;
  int saved = errno;
  const int pid = static_cast<int>(getpid());
  ProcessSlot *s = own_slot(table, pid, share_start());
  if (!s) s = claim_slot(table, pid, share_start());
  if (s) {
    for (int i = 0; i < kCounterCount; i++) s->counters[i].fetch_add(g_counters[i].load());
    if (g_mine) g_mine->pid.store(0);
    g_board = table;
    count_in(s);
  }
  errno = saved;
}

void counters_clear() {
  for (int i = 0; i < kCounterCount; i++) g_counters[i].store(0);
}

void count(int counter) {
  if (valid(counter)) g_counters[counter].fetch_add(1, std::memory_order_relaxed);
}

uint64_t counter_value(int counter) { return valid(counter) ? g_counters[counter].load() : 0; }

uint64_t counter_of_process(int pid, int counter) {
  const ProcessSlot *s = find_slot(g_board ? g_board : g_family, pid);
  if (!s) return UINT64_MAX;
  return valid(counter) ? s->counters[counter].load() : 0;
}

}  // namespace vsim
