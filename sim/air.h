// The medium: boards in several processes on one machine that name the same
// air hear each other's transmissions, with LoRa airtime. This is the chip's
// side of it; the board's (reset, fork, link settings) is in
// board_internal.h.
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
  uint32_t rx_session;   // receiver only: changes each time the chip enters RX
};

// Time on air of a packet of `len` payload bytes, in microseconds, unscaled.
double airtime_us(const ModemSettings &m, int len);
// Pieces of it: signal bandwidth of a Bw field value, one symbol, the
// symbols after the preamble.
double bandwidth_hz(int bw_index);
double symbol_us(const ModemSettings &m);
int payload_symbols(const ModemSettings &m, int len);
// How long after its start a packet sent with `m` has carried its header:
// the preamble and the first 8 symbols of the payload, in microseconds,
// unscaled.
double header_us(const ModemSettings &m);
// How long after a packet sent with `m` began a receiver that starts
// listening still locks onto it, in microseconds, unscaled: while enough of
// its preamble remains for the demodulator to detect it.
double lock_window_us(const ModemSettings &m);

// The chip enters continuous RX (board lock held): from now on this board is
// on the air and hears the others. A packet whose preamble is under way, and
// that the chip would demodulate, is received as if the chip had listened
// from its start, if it is still inside its lock window. Cheap after the
// first call.
void air_listen();

// The chip starts a transmission (board lock held). Returns the moment, in
// now_us() time, at which the last bit leaves: airtime scaled by time_scale().
uint64_t air_transmit(const ModemSettings &m, const uint8_t *payload, int len);

// The chip's transmission stops before its last bit (board lock held): the
// other boards learn where it ended, and what they receive of it is cut
// there (air.cpp, packet_cut).
void air_cut_transmission();

// What a receiver with settings `rx` hears on its channel now (board lock
// held): true, with the level in dBm at which this board hears the others,
// while another board's packet whose band overlaps rx's is on air.
bool air_signal(const ModemSettings &rx, double *dbm);

}  // namespace vsim

#endif
