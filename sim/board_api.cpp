// The board's C API (vostel_board.h): what a test or a tool asks of the board
// directly, each call under the board lock.
#include "air_radio.h"
#include "board.h"
#include "counters.h"
#include "export.h"
#include "faults.h"
#include "gpio_lines.h"
#include "lock.h"
#include "settings.h"
#include "sx1276.h"
#include "trace.h"

using vsim::Guard;

namespace {

// Calls `fn(args...)` under the board lock.
template <typename Fn, typename... Args> auto locked(Fn fn, Args... args) -> decltype(fn(args...)) {
  Guard guard;
  return fn(args...);
}

}  // namespace

VSIM_EXPORT void vboard_reset(void) {
  Guard guard;
  vsim::board_reset();
  // This process's counts only. Not at the board's first use: a process
  // that executed a program counts on from what it did before.
  vsim::counters_clear();
}

VSIM_EXPORT int vboard_peek(int reg) { return locked(vsim::chip_peek, reg); }

VSIM_EXPORT void vboard_poke(int reg, int value) { locked(vsim::chip_poke, reg, value); }

VSIM_EXPORT int vboard_fifo_peek(int addr) { return locked(vsim::chip_fifo_peek, addr); }

VSIM_EXPORT void vboard_fifo_poke(int addr, int value) { locked(vsim::chip_fifo_poke, addr, value); }

VSIM_EXPORT int vboard_gpio_base(void) {
  Guard guard;
  return vsim::kernel().gpio_chips[0].base;
}

VSIM_EXPORT int vboard_line_level(int pin) { return locked(vsim::gpio_line_level, pin); }

VSIM_EXPORT int vboard_line_exported(int pin) { return locked(vsim::gpio_line_exported, pin); }

VSIM_EXPORT void vboard_line_drive(int pin, int level) { locked(vsim::gpio_line_drive, pin, level); }

VSIM_EXPORT size_t vboard_trace_size(void) { return locked(vsim::trace_size); }

VSIM_EXPORT int vboard_trace_get(size_t index, struct vboard_event *out) {
  return locked(vsim::trace_get, index, out) ? 0 : -1;
}

VSIM_EXPORT void vboard_trace_clear(void) { locked(vsim::trace_clear); }

VSIM_EXPORT uint64_t vboard_count(int counter) {
  vsim::ensure_built();
  return vsim::counter_value(counter);
}

VSIM_EXPORT uint64_t vboard_count_process(int pid, int counter) {
  vsim::ensure_built();  // which table answers depends on whether the board is shared
  return vsim::counter_of_process(pid, counter);
}

VSIM_EXPORT int vboard_inject_packet(const uint8_t *data, int len, int crc_ok, double rssi_dbm, double snr_db) {
  return locked(vsim::chip_inject, data, len, !crc_ok, rssi_dbm, snr_db) ? 1 : 0;
}

VSIM_EXPORT void vboard_fault(int fault, int on, long arg) { locked(vsim::fault_set, fault, on != 0, arg); }

VSIM_EXPORT void vboard_set_link(double rssi_dbm, double snr_db, double loss, double corrupt) {
  locked(vsim::air_set_link, rssi_dbm, snr_db, loss, corrupt);
}

VSIM_EXPORT void vboard_set_time_scale(double scale) { locked(vsim::set_time_scale, scale); }
