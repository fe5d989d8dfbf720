// What the driver's files share. Private to the driver: callers see only
// include/lora.h.
#ifndef VOSTEL_LORA_INTERNAL_H
#define VOSTEL_LORA_INTERNAL_H

#include "sx127x.h"

// Bandwidth by RegModemConfig1's Bw field; the first nine are also the upper
// limits of the classes that lora_set_bandwidth maps a request into.
inline constexpr long kBandwidthHz[BW_INDEX_COUNT] = {7800,  10400, 15600,  20800,  31250,
                                                      41700, 62500, 125000, 250000, 500000};

inline int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---- airtime (lora_airtime.cpp): pure functions of register values ---------

// The registers a packet's time on air depends on.
struct ModemRegisters {
  int config1;   // RegModemConfig1: Bw, CodingRate, ImplicitHeaderModeOn
  int config2;   // RegModemConfig2: SpreadingFactor, RxPayloadCrcOn
  int config3;   // RegModemConfig3: LowDataRateOptimize
  int preamble;  // RegPreambleMsb:Lsb, in symbols
};

// Time on air of a packet of `size` bytes, in microseconds.
double lora_airtime_us(const ModemRegisters &m, int size);

// Whether a symbol at `sf` on the bandwidth of Bw field `bw_index` lasts more
// than 16 ms, where the datasheet mandates LowDataRateOptimize.
bool lora_needs_low_data_rate_optimize(int sf, int bw_index);

#endif
