// Placeholder medium: a transmission lasts 1 ms and nobody hears it.
#include "air.h"
#include "board_internal.h"

namespace vsim {

double airtime_us(const ModemSettings &, int) { return 1000.0; }
uint64_t air_transmit(const ModemSettings &, const uint8_t *, int) { return now_us() + 1000; }
void air_reset() {}
void air_after_fork() {}

}  // namespace vsim
