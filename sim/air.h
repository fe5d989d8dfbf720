// The medium: boards in several processes on one machine that name the same
// air hear each other's transmissions, with LoRa airtime.
#ifndef VOSTEL_SIM_AIR_H
#define VOSTEL_SIM_AIR_H

#include <stdint.h>

namespace vsim {

// What a receiver must share with a sender to hear it, and what sets airtime.
struct ModemSettings {
  uint32_t frf;          // carrier word (Hz = frf * 32e6 / 2^19)
  int sf;                // 6..12
  int bw_index;          // RegModemConfig1 Bw field, 0..9
  int cr;                // CodingRate field, 1..4 (4/5..4/8)
  int preamble;          // symbols, as programmed in RegPreamble
  int sync_word;
  bool implicit_header;
  int implicit_len;      // RegPayloadLength, what an implicit-header receiver expects
  bool crc_on;
  bool ldro;             // LowDataRateOptimize
};

// Time on air of a packet of `len` payload bytes, in microseconds, unscaled.
double airtime_us(const ModemSettings &m, int len);

// The chip starts a transmission (board lock held). Returns the moment, in
// now_us() time, at which the last bit leaves: airtime scaled by time_scale().
uint64_t air_transmit(const ModemSettings &m, const uint8_t *payload, int len);

// A fresh board (vboard_reset) and a forked child start with a fresh air side.
void air_reset();
void air_after_fork();

}  // namespace vsim

#endif
