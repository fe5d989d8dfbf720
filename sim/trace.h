// The trace of what the board saw (trace.cpp).
#ifndef VOSTEL_SIM_TRACE_H
#define VOSTEL_SIM_TRACE_H

#include <stddef.h>
#include <stdint.h>

#include "vostel_board.h"

namespace vsim {

// VOSTEL_SIM_TRACE_MAX read again; the trace emptied when `fresh` (on a
// shared board, whose trace a process that joins it finds standing).
void trace_reset(bool fresh);
void trace_clear();
size_t trace_size();
bool trace_get(size_t index, vboard_event *out);  // index 0: the oldest kept
void trace_reg(int reg, int value, bool write);
void trace_gpio_write(const char *path, const void *data, size_t len);
void trace_line_set(int pin, int level);  // a value set through a line request
void trace_spi(uint32_t speed_hz, int delay_usecs, int bits, uint32_t len, bool cs_low);
// The live trace (VOSTEL_SIM_TRACE_FILE; trace_reset opens it): whether it
// is on (lock-free), and its lines.
struct RegContext;
bool trace_live();
// A register access starts: the edges it causes are written after its line.
void trace_live_access_begins();
void trace_live_reg(int reg, int value, bool write, const RegContext &ctx);
void trace_live_pin(const char *pin, int level);  // "NSS", "RESET", "DIO0"
// The kernel has given the program `fd` (no lock held): if the live trace
// had that number, the program closed it, and the trace stops.
void trace_fd_taken(int fd);

}  // namespace vsim

#endif
