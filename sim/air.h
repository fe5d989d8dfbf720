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
  bool iq_tx_inverted;   // the transmitter's chirps are inverted (RegInvertIQ bit 0 clear)
  bool iq_rx_inverted;   // the receiver's I and Q are inverted (RegInvertIQ bit 6)
  bool iq_rx_consistent; // RegInvertIQ2 goes with the receiver's polarity
  uint32_t rx_session;   // receiver only: changes each time the chip enters RX
};

// Time on air of a packet of `len` payload bytes, in microseconds, unscaled.
double airtime_us(const ModemSettings &m, int len);
// Pieces of it: signal bandwidth of a Bw field value, one symbol, the
// symbols after the preamble.
double bandwidth_hz(int bw_index);
double symbol_us(const ModemSettings &m);
int payload_symbols(const ModemSettings &m, int len);
// How long after a packet sent with `m` began a receiver that starts
// listening still locks onto it, in microseconds, unscaled: while enough of
// its preamble remains for the demodulator to detect it.
double lock_window_us(const ModemSettings &m);

// The chip enters an RX mode or CAD (board lock held): from now on this board is
// on the air and hears the others. A packet whose preamble is under way, and
// that the chip would demodulate, is received as if the chip had listened
// from its start, if it is still inside its lock window. Cheap after the
// first call.
void air_listen();

// The chip starts a transmission (board lock held). Returns the moment, in
// now_us() time, at which the last bit leaves: airtime scaled by time_scale().
uint64_t air_transmit(const ModemSettings &m, const uint8_t *payload, int len);

// Datagrams already queued for this board are taken in now, as the reader
// thread would (board lock held): a packet that began before now counts as
// heard before a window or a CAD ends.
void air_catch_up();

// Whether a transmission on the channel of `rx` (carrier within the
// demodulator's tolerance, same spreading factor and bandwidth, chirps of the
// receiver's polarity) was on air at some time from `from_us` to `to_us`, as
// CAD sees it (board lock held).
bool air_activity(const ModemSettings &rx, uint64_t from_us, uint64_t to_us);

// What a receiver with settings `rx` hears on its channel now (board lock
// held): true, with the level in dBm at which this board hears the others,
// while another board's packet whose band overlaps rx's is on air.
bool air_signal(const ModemSettings &rx, double *dbm);

}  // namespace vsim

#endif
