// Faults a test switches on (faults.cpp; the list is vostel_board.h's).
#ifndef VOSTEL_SIM_FAULTS_H
#define VOSTEL_SIM_FAULTS_H

#include "vostel_board.h"

namespace vsim {

bool fault_on(int fault);
long fault_arg(int fault);
// A fault on GPIO line `pin`: on, for every line (argument -1) or that one.
bool fault_on_line(int fault, int pin);
void fault_set(int fault, bool on, long arg);  // an unknown fault: nothing
void faults_clear();

}  // namespace vsim

#endif
