// A small timer facility for one process's own state (timers.cpp): `fn(arg)`
// runs on the process's timer thread, board lock held, at `when_us`
// (now_us() time). vboard_reset drops pending timers. The chip's timers are
// the board's clock (host.h).
#ifndef VOSTEL_SIM_TIMERS_H
#define VOSTEL_SIM_TIMERS_H

#include <stdint.h>

namespace vsim {

typedef void (*TimerFn)(uint64_t arg);
void timer_at(uint64_t when_us, TimerFn fn, uint64_t arg);
void timers_clear();
void timers_after_fork();  // in a forked child: no timer thread, none pending

}  // namespace vsim

#endif
