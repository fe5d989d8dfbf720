// Counts of what a process did on the board (vboard_count).
//
// On hardware a process and its forked children drive one chip; here each
// has a copy of the board, so what a child does never shows in its parent's
// board. What it did on the board's files still shows: the table of counts is
// mapped shared when the board loads, so the loading process and every
// process forked from it, and from those, count in one table, a slot each.
// Counting takes no lock.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "board_internal.h"

namespace vsim {

namespace {

const int kCounterCount = 16;
const int kProcessSlots = 256;
const int kSlotClaiming = -1;  // pid of a slot being zeroed for a new owner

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

// At load, before the program runs: the process table exists before the
// first fork.
__attribute__((constructor)) void counters_load() {
  int saved = errno;
  void *table = mmap(nullptr, sizeof(ProcessSlot) * kProcessSlots, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (table != MAP_FAILED) {
    g_slots = static_cast<ProcessSlot *>(table);
    for (int i = 0; i < kProcessSlots; i++) new (&g_slots[i]) ProcessSlot();
  }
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
