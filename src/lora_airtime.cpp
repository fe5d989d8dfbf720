// Time on air of a LoRa packet, from the modem's registers alone.
//
// The datasheet's formula: a symbol lasts Ts = 2^SF / BW; the preamble is
// the programmed length plus 4.25 symbols; the payload takes
//   8 + max(ceil((8 PL - 4 SF + 28 + 16 CRC - 20 IH) / (4 (SF - 2 DE))) (CR + 4), 0)
// symbols, with PL the payload's bytes, CRC 1 when the payload CRC is on,
// IH 1 in implicit header mode, DE 1 with LowDataRateOptimize and CR the
// coding rate field (1 for 4/5 ... 4 for 4/8).
#include "lora_internal.h"

// Fields a chip cannot hold (no chip answering reads all zero) are taken at
// their nearest legal value.
double lora_airtime_us(const ModemRegisters &m, int size) {
  int bw_index = m.config1 >> MC1_BW_SHIFT;
  double bw = bw_index < BW_INDEX_COUNT ? (double)kBandwidthHz[bw_index] : (double)kBandwidthHz[0];
  int sf = clamp(m.config2 >> MC2_SF_SHIFT, SF_MIN, SF_MAX);
  int cr = clamp((m.config1 & MC1_CR_MASK) >> MC1_CR_SHIFT, 1, 4);
  int crc = (m.config2 & MC2_CRC_ON) ? 1 : 0;
  int ih = (m.config1 & MC1_IMPLICIT) ? 1 : 0;
  int de = (m.config3 & MC3_LOW_DATA_RATE_OPTIMIZE) ? 1 : 0;
  double tsym = (double)(1 << sf) / bw * 1e6;
  int num = 8 * size - 4 * sf + 28 + 16 * crc - 20 * ih;
  int den = 4 * (sf - 2 * de);
  int blocks = num > 0 ? (num + den - 1) / den : 0;
  double symbols = (m.preamble + 4.25) + 8 + blocks * (cr + 4);
  return symbols * tsym;
}

bool lora_needs_low_data_rate_optimize(int sf, int bw_index) {
  if (bw_index < 0 || bw_index >= BW_INDEX_COUNT) return false;
  // 2^SF / BW > 16 ms, in whole numbers: 2^SF * 1000 > 16 * BW[Hz].
  return (long)(1L << sf) * 1000L > 16L * kBandwidthHz[bw_index];
}
