// Time on air against golden values worked from the datasheet's formula by
// hand (exact fractions, rounded to 0.1 µs): every spreading factor on every
// bandwidth with LowDataRateOptimize where a symbol exceeds 16 ms, then
// header modes, coding rates, CRC, LowDataRateOptimize forced either way,
// payloads that fit the fixed eight symbols, and the longest preamble.
#include <gtest/gtest.h>

#include "lora_internal.h"

namespace {

struct Golden {
  int sf, bw_index, size, cr, crc, implicit, ldro, preamble;
  double us;
};

const Golden kGolden[] = {
    {6, 0, 16, 1, 1, 0, 0, 8, 453333.3},
    {6, 1, 16, 1, 1, 0, 0, 8, 340000.0},
    {6, 2, 16, 1, 1, 0, 0, 8, 226666.7},
    {6, 3, 16, 1, 1, 0, 0, 8, 170000.0},
    {6, 4, 16, 1, 1, 0, 0, 8, 113152.0},
    {6, 5, 16, 1, 1, 0, 0, 8, 84796.2},
    {6, 6, 16, 1, 1, 0, 0, 8, 56576.0},
    {6, 7, 16, 1, 1, 0, 0, 8, 28288.0},
    {6, 8, 16, 1, 1, 0, 0, 8, 14144.0},
    {6, 9, 16, 1, 1, 0, 0, 8, 7072.0},
    {7, 0, 16, 1, 1, 0, 1, 8, 988717.9},
    {7, 1, 16, 1, 1, 0, 0, 8, 618461.5},
    {7, 2, 16, 1, 1, 0, 0, 8, 412307.7},
    {7, 3, 16, 1, 1, 0, 0, 8, 309230.8},
    {7, 4, 16, 1, 1, 0, 0, 8, 205824.0},
    {7, 5, 16, 1, 1, 0, 0, 8, 154244.6},
    {7, 6, 16, 1, 1, 0, 0, 8, 102912.0},
    {7, 7, 16, 1, 1, 0, 0, 8, 51456.0},
    {7, 8, 16, 1, 1, 0, 0, 8, 25728.0},
    {7, 9, 16, 1, 1, 0, 0, 8, 12864.0},
    {8, 0, 16, 1, 1, 0, 1, 8, 1649230.8},
    {8, 1, 16, 1, 1, 0, 1, 8, 1236923.1},
    {8, 2, 16, 1, 1, 0, 1, 8, 824615.4},
    {8, 3, 16, 1, 1, 0, 0, 8, 556923.1},
    {8, 4, 16, 1, 1, 0, 0, 8, 370688.0},
    {8, 5, 16, 1, 1, 0, 0, 8, 277793.8},
    {8, 6, 16, 1, 1, 0, 0, 8, 185344.0},
    {8, 7, 16, 1, 1, 0, 0, 8, 92672.0},
    {8, 8, 16, 1, 1, 0, 0, 8, 46336.0},
    {8, 9, 16, 1, 1, 0, 0, 8, 23168.0},
    {9, 0, 16, 1, 1, 0, 1, 8, 2970256.4},
    {9, 1, 16, 1, 1, 0, 1, 8, 2227692.3},
    {9, 2, 16, 1, 1, 0, 1, 8, 1485128.2},
    {9, 3, 16, 1, 1, 0, 1, 8, 1113846.2},
    {9, 4, 16, 1, 1, 0, 1, 8, 741376.0},
    {9, 5, 16, 1, 1, 0, 0, 8, 494196.6},
    {9, 6, 16, 1, 1, 0, 0, 8, 329728.0},
    {9, 7, 16, 1, 1, 0, 0, 8, 164864.0},
    {9, 8, 16, 1, 1, 0, 0, 8, 82432.0},
    {9, 9, 16, 1, 1, 0, 0, 8, 41216.0},
    {10, 0, 16, 1, 1, 0, 1, 8, 5940512.8},
    {10, 1, 16, 1, 1, 0, 1, 8, 4455384.6},
    {10, 2, 16, 1, 1, 0, 1, 8, 2970256.4},
    {10, 3, 16, 1, 1, 0, 1, 8, 2227692.3},
    {10, 4, 16, 1, 1, 0, 1, 8, 1482752.0},
    {10, 5, 16, 1, 1, 0, 1, 8, 1111175.1},
    {10, 6, 16, 1, 1, 0, 1, 8, 741376.0},
    {10, 7, 16, 1, 1, 0, 0, 8, 329728.0},
    {10, 8, 16, 1, 1, 0, 0, 8, 164864.0},
    {10, 9, 16, 1, 1, 0, 0, 8, 82432.0},
    {11, 0, 16, 1, 1, 0, 1, 8, 10568205.1},
    {11, 1, 16, 1, 1, 0, 1, 8, 7926153.8},
    {11, 2, 16, 1, 1, 0, 1, 8, 5284102.6},
    {11, 3, 16, 1, 1, 0, 1, 8, 3963076.9},
    {11, 4, 16, 1, 1, 0, 1, 8, 2637824.0},
    {11, 5, 16, 1, 1, 0, 1, 8, 1976786.6},
    {11, 6, 16, 1, 1, 0, 1, 8, 1318912.0},
    {11, 7, 16, 1, 1, 0, 1, 8, 659456.0},
    {11, 8, 16, 1, 1, 0, 0, 8, 288768.0},
    {11, 9, 16, 1, 1, 0, 0, 8, 144384.0},
    {12, 0, 16, 1, 1, 0, 1, 8, 21136410.3},
    {12, 1, 16, 1, 1, 0, 1, 8, 15852307.7},
    {12, 2, 16, 1, 1, 0, 1, 8, 10568205.1},
    {12, 3, 16, 1, 1, 0, 1, 8, 7926153.8},
    {12, 4, 16, 1, 1, 0, 1, 8, 5275648.0},
    {12, 5, 16, 1, 1, 0, 1, 8, 3953573.1},
    {12, 6, 16, 1, 1, 0, 1, 8, 2637824.0},
    {12, 7, 16, 1, 1, 0, 1, 8, 1318912.0},
    {12, 8, 16, 1, 1, 0, 1, 8, 659456.0},
    {12, 9, 16, 1, 1, 0, 0, 8, 288768.0},
    {7, 7, 10, 1, 1, 0, 0, 8, 41216.0},
    {7, 7, 10, 4, 1, 0, 0, 8, 53504.0},
    {7, 7, 10, 2, 0, 0, 0, 8, 39168.0},
    {7, 7, 10, 3, 1, 1, 0, 8, 42240.0},
    {12, 7, 1, 1, 0, 1, 1, 8, 663552.0},
    {12, 7, 255, 4, 1, 0, 1, 8, 14032896.0},
    {12, 7, 255, 4, 1, 0, 0, 8, 11935744.0},
    {11, 7, 51, 1, 1, 0, 1, 8, 1314816.0},
    {11, 7, 51, 1, 1, 0, 0, 8, 1150976.0},
    {6, 9, 8, 1, 0, 1, 0, 6, 3616.0},
    {9, 8, 64, 3, 1, 1, 0, 12, 250368.0},
    {10, 6, 100, 2, 1, 0, 1, 65535, 1076482048.0},
    {8, 0, 200, 4, 1, 1, 1, 8, 18256410.3},
    {7, 9, 255, 1, 1, 0, 0, 8, 99904.0},
};

ModemRegisters registers_of(const Golden &g) {
  ModemRegisters m;
  m.config1 = (g.bw_index << MC1_BW_SHIFT) | (g.cr << MC1_CR_SHIFT) | (g.implicit ? MC1_IMPLICIT : 0);
  m.config2 = (g.sf << MC2_SF_SHIFT) | (g.crc ? MC2_CRC_ON : 0);
  m.config3 = MC3_AGC_AUTO_ON | (g.ldro ? MC3_LOW_DATA_RATE_OPTIMIZE : 0);
  m.preamble = g.preamble;
  return m;
}

TEST(Airtime, MatchesTheDatasheetFormula) {
  for (const Golden &g : kGolden) {
    EXPECT_NEAR(lora_airtime_us(registers_of(g), g.size), g.us, 0.1 + g.us * 1e-9)
        << "SF" << g.sf << " bw " << kBandwidthHz[g.bw_index] << " size " << g.size << " cr 4/" << g.cr + 4
        << " crc " << g.crc << " implicit " << g.implicit << " ldro " << g.ldro << " preamble " << g.preamble;
  }
}

// The golden table's rows of the first kind carry the rule's answer.
TEST(Airtime, LowDataRateOptimizeWhereASymbolExceeds16ms) {
  for (int sf = SF_MIN; sf <= SF_MAX; sf++) {
    for (int bw = 0; bw < BW_INDEX_COUNT; bw++) {
      const Golden &g = kGolden[(sf - SF_MIN) * BW_INDEX_COUNT + bw];
      ASSERT_EQ(g.sf, sf);
      ASSERT_EQ(g.bw_index, bw);
      EXPECT_EQ(lora_needs_low_data_rate_optimize(sf, bw), g.ldro != 0)
          << "SF" << sf << " on " << kBandwidthHz[bw] << " Hz";
    }
  }
  // On the edge: SF11 on 125 kHz is 16.384 ms (on), SF10 on 125 kHz 8.2 ms (off).
  EXPECT_TRUE(lora_needs_low_data_rate_optimize(11, 7));
  EXPECT_FALSE(lora_needs_low_data_rate_optimize(10, 7));
  EXPECT_FALSE(lora_needs_low_data_rate_optimize(12, BW_INDEX_COUNT));
}

}  // namespace
