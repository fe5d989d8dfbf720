// The chip's clock and its antenna (host.cpp).
//
// The chip keeps time by itself: a transmission ends, a single-RX window
// closes, a CAD finishes, whether or not anyone is on the bus. Its timers
// are kept here, one of each kind (a new one replaces the last: the chip
// has only one transmission, one window and one CAD at a time).
//
// On a shared board one process at a time keeps the clock and is the
// board's antenna (its air socket takes in the air's frames for the chip):
// the host. Any process may set a timer; the host's clock thread fires it.
// What only the antenna can do (send a frame, listen on the air) another
// process asks of the host as a job. The host is the first process that
// needs one; when it exits, or dies, a process that uses the chip takes the
// clock and the antenna over, and the timers that were set go on. On a
// private board this process is the host, always.
#ifndef VOSTEL_SIM_HOST_H
#define VOSTEL_SIM_HOST_H

#include <stdint.h>

namespace vsim {

enum ChipTimer { CLOCK_TX_END, CLOCK_RX_WINDOW_END, CLOCK_CAD_END, CLOCK_KINDS };
typedef void (*ClockFn)(uint64_t arg);

// What fires each kind in this process (the chip's, at every reset).
void clock_handle(ChipTimer kind, ClockFn fn);
// The chip's timer `kind` fires at `when_us` (now_us() time) with `arg`, on
// the host's clock thread, board lock held; it replaces the one before.
void clock_at(ChipTimer kind, uint64_t when_us, uint64_t arg);

// Jobs for the host, from the other processes of a shared board, and what
// a process does when it takes the clock and antenna over.
enum HostJob { JOB_SEND, JOB_LISTEN, JOB_TAKE_OVER, JOB_KINDS };
void host_handle(HostJob job, void (*fn)());
// True when this process is the host: it was, or there was none or it is
// gone, and this process takes over (its clock thread starts). One compare
// for the host; a look at the host's process otherwise.
bool host_claim();
// Asks the host to do `job` (from a process that is not the host).
void host_post(HostJob job);
// This process uses the chip: if the host goes, it takes over.
void host_standby();

// A fresh board drops the chip's timers (`fresh`); a process that joins a
// standing board keeps them. In a forked child: no clock thread; on a
// private board no timer either.
void clock_reset(bool fresh);
void clock_after_fork();

}  // namespace vsim

#endif
