// Counts per process (counters.cpp; the list is vostel_board.h's), in a
// table that its family or its shared board reads.
#ifndef VOSTEL_SIM_COUNTERS_H
#define VOSTEL_SIM_COUNTERS_H

#include <stdint.h>

#include "vostel_board.h"

namespace vsim {

void count(int counter);  // no lock needed
void count_here();        // this process counts from zero in a slot of its own
// At the board's first use, on a shared board: this process counts in the
// board's table from now on, carrying over what it counted so far.
void counters_on_board();
void counters_clear();    // this process's counts
uint64_t counter_value(int counter);
uint64_t counter_of_process(int pid, int counter);  // UINT64_MAX: no such process

}  // namespace vsim

#endif
