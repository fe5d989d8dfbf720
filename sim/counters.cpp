// Counts of what a process did on the board (vboard_count).
//
// On hardware a process and its forked children drive one chip; here each
// has a copy of the board, so what a child does never shows in its parent's
// board. What it did on the board's files still shows: the table of counts is
// mapped shared when the board loads, so the loading process and every
// process forked from it, and from those, count in one table, a slot each.
// A process that executes a program loads the board anew and would lose the
// mapping: the table is a memfd, which the first board of the family names
// in the environment by its path under /proc, and a board loaded after an
// exec maps the same table and goes on counting in its process's slot.
// Counting takes no lock.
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

namespace vsim {

namespace {

const int kCounterCount = 16;
const int kProcessSlots = 256;
const int kSlotClaiming = -1;  // pid of a slot being zeroed for a new owner
const char kTableEnv[] = "VOSTEL_SIM_COUNTS";  // /proc/<pid>/fd/<n> of the family's table
const char kTableName[] = "vostel-counts";
const char kTableLink[] = "/memfd:vostel-counts";  // what /proc shows of its descriptor

// Counters of this process. They live in its slot of the process table
// below, where a parent reads them after a forked child has exited; in the
// private array when the table has no slot for it.
std::atomic<uint64_t> g_private_counters[kCounterCount];
std::atomic<uint64_t> *g_counters = g_private_counters;

struct ProcessSlot {
  std::atomic<int> pid;  // 0 while free
  std::atomic<uint64_t> counters[kCounterCount];
};
// A slot must work from several processes at once: no lock behind the atomics.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the counts shared across fork need lock-free atomics");

ProcessSlot *g_slots;  // nullptr when the mapping failed

ProcessSlot *take_slot(ProcessSlot *s, int from, int pid) {
  if (!s->pid.compare_exchange_strong(from, kSlotClaiming)) return nullptr;
  for (int i = 0; i < kCounterCount; i++) s->counters[i].store(0);
  s->pid.store(pid);
  return s;
}

// A zeroed slot for `pid`: the one it had before (the pid was reused), else a
// free one, else one whose process is gone. nullptr when every slot is live.
ProcessSlot *claim_slot(int pid) {
  if (!g_slots) return nullptr;
  for (int i = 0; i < kProcessSlots; i++)
    if (g_slots[i].pid.load() == pid) return take_slot(&g_slots[i], pid, pid);
  for (int i = 0; i < kProcessSlots; i++)
    if (g_slots[i].pid.load() == 0)
      if (ProcessSlot *s = take_slot(&g_slots[i], 0, pid)) return s;
  for (int i = 0; i < kProcessSlots; i++) {
    int old = g_slots[i].pid.load();
    if (old > 0 && kill(old, 0) < 0 && errno == ESRCH)
      if (ProcessSlot *s = take_slot(&g_slots[i], old, pid)) return s;
  }
  return nullptr;
}

const ProcessSlot *find_slot(int pid) {
  if (!g_slots || pid <= 0) return nullptr;
  for (int i = 0; i < kProcessSlots; i++)
    if (g_slots[i].pid.load() == pid) return &g_slots[i];
  return nullptr;
}

bool valid(int counter) { return counter >= 0 && counter < kCounterCount; }

const size_t kTableSize = sizeof(ProcessSlot) * kProcessSlots;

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
  g_slots = family_table();
  ProcessSlot *mine = nullptr;
  if (g_slots) {
    for (int i = 0; i < kProcessSlots && !mine; i++)
      if (g_slots[i].pid.load() == (int)getpid()) mine = &g_slots[i];
  } else {
    g_slots = new_table();
  }
  if (mine)
    g_counters = mine->counters;
  else
    count_here();
  errno = saved;
}

}  // namespace

void count_here() {
  int saved = errno;
  ProcessSlot *s = claim_slot(static_cast<int>(getpid()));
  g_counters = s ? s->counters : g_private_counters;
  for (int i = 0; i < kCounterCount; i++) g_counters[i].store(0);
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
  const ProcessSlot *s = find_slot(pid);
  if (!s) return UINT64_MAX;
  return valid(counter) ? s->counters[counter].load() : 0;
}

}  // namespace vsim
