// Faults a test switches on with vboard_fault: each makes one part of the
// board misbehave as hardware or a kernel can (vboard_fault_kind in
// vostel_board.h lists them). A reset switches them all off.
#include "faults.h"

namespace vsim {

namespace {

const int kFaultCount = 12;

bool g_on[kFaultCount];
long g_arg[kFaultCount];

bool valid(int fault) { return fault >= 0 && fault < kFaultCount; }

}  // namespace

bool fault_on(int fault) { return valid(fault) && g_on[fault]; }
long fault_arg(int fault) { return valid(fault) ? g_arg[fault] : 0; }
bool fault_on_line(int fault, int pin) { return fault_on(fault) && (fault_arg(fault) < 0 || fault_arg(fault) == pin); }

void fault_set(int fault, bool on, long arg) {
  if (!valid(fault)) return;
  g_on[fault] = on;
  g_arg[fault] = arg;
}

void faults_clear() {
  for (int i = 0; i < kFaultCount; i++) fault_set(i, false, 0);
}

}  // namespace vsim
