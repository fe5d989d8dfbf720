// The trace of what the board saw (trace.cpp).
#ifndef VOSTEL_SIM_TRACE_H
#define VOSTEL_SIM_TRACE_H

#include <stddef.h>
#include <stdint.h>

#include "vostel_board.h"

namespace vsim {

void trace_reset();  // VOSTEL_SIM_TRACE_MAX read again, the trace emptied
void trace_clear();
size_t trace_size();
bool trace_get(size_t index, vboard_event *out);  // index 0: the oldest kept
void trace_reg(int reg, int value, bool write);
void trace_gpio_write(const char *path, const void *data, size_t len);
void trace_line_set(int pin, int level);  // a value set through a line request
void trace_spi(uint32_t speed_hz, int delay_usecs, int bits, uint32_t len, bool cs_low);

}  // namespace vsim

#endif
