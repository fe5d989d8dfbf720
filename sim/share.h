// One board for several processes (share.cpp): the mapping the processes of
// a shared board have in common, their slots, and how one process tells
// another of a change to something that other process holds.
//
// A process that does not share has none of this: its board is private, its
// lock the private mutex, and every call here answers for one process.
#ifndef VOSTEL_SIM_SHARE_H
#define VOSTEL_SIM_SHARE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

namespace vsim {

const int kShareProcesses = 64;  // processes on one board at once (a bit each)

// Whether this process's board is shared with others.
bool shared();
// This process's slot: 0..kShareProcesses-1; 0 on a private board.
int share_me();
// This process's start time as its slot holds it (clock ticks after boot;
// kept across exec, so with the pid it names one process): 0 on a private
// board.
uint64_t share_start();
inline uint64_t share_bit(int slot) { return uint64_t(1) << slot; }

// Joining by name, from the board's first use (no lock held): the board
// that VOSTEL_SIM_BOARD names, under the air's directory `dir_fd` (-1 when
// the air cannot be used; the board then stays private, said in one line).
// The board of the processes under one runner (VOSTEL_SIM_SHARE) is joined
// at load.
void share_join(int dir_fd);
// Whether the environment asks for a board by name.
bool share_named();

// The parts of the mapping, each kept by the file that models it: the
// lines (gpio_lines.cpp), the chip's registers and FIFO (sx1276.cpp), the
// radio's view of the air (air_radio.cpp), the chip's clock and who keeps
// it (host.cpp), the trace, the counts and the spidev devices' settings
// (spidev.cpp). Each is zeroed when made; nullptr and 0 bytes on a private
// board.
enum ShareArea { AREA_LINES, AREA_CHIP, AREA_RADIO, AREA_CLOCK, AREA_TRACE, AREA_COUNTS, AREA_SPIDEV, AREA_KINDS };
void *share_area(ShareArea area, size_t *bytes);
// Under the lock: true for the first process to ask on this board, which
// then sets the shared parts up; false for those that join them standing.
bool share_first_setup();

// Whether the process in `slot` still runs (one system call or a few: for
// the paths where a holder is looked at, never per register access).
bool share_alive(int slot);
// What a dead process held is let go by the part that knows it: the line
// model registers this; share.cpp calls it under the lock, once per death.
void share_on_death(void (*release)(int slot));
// Checks `slot` and, if its process is gone, releases what it held. True
// when it was gone.
bool share_reap(int slot);

// A change that another process must hear: a line's level (from, to) or
// its line info (kind NOTE_INFO, `from` the change's type). Sent to every
// slot in `mask` other than this process's; delivered by that process's
// notifier thread, under the lock, to the handler registered for its kind.
// A job for the process that keeps the chip's clock and antenna is a note
// of its own kind (NOTE_HOST, `pin` the job).
enum NoteKind { NOTE_LEVEL, NOTE_INFO, NOTE_HOST, NOTE_KINDS };
struct Note {
  int32_t kind;
  int32_t pin;
  int32_t from;
  int32_t to;
};
void share_send(uint64_t mask, const Note &n);
void share_on_note(NoteKind kind, void (*deliver)(const Note &n));
// The slots that asked for every line-info change (a watch on any line).
uint64_t share_info_listeners();
// This process hears of changes from now on: its notifier runs, and with
// `info` it hears every line-info change.
void share_listen(bool info);

// Registers what this process does as it leaves the board (normal exit,
// board lock held): the host hands its clock and antenna on.
void share_on_exit(void (*leave)());

// A futex call on a word that may be in the mapping (so never a private
// one), past the board's wrappers.
long share_futex(std::atomic<uint32_t> *word, int op, uint32_t val, const struct timespec *timeout);

// Fork: the child is a process of its own on the same board, with a slot
// of its own (no lock: the parent holds it while the child starts). Returns
// the parent's slot.
int share_after_fork_child();

}  // namespace vsim

#endif
