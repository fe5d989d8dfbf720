// The LoRa modem as the air sees it: the settings a receiver must share with
// a sender to hear it, the crystal's carrier step, and time on air
// (airtime.cpp, from the datasheet's formula).
#ifndef VOSTEL_SIM_MODEM_H
#define VOSTEL_SIM_MODEM_H

#include <stdint.h>

namespace vsim {

const double kFxoscHz = 32e6;                // the crystal
const double kFstepHz = kFxoscHz / 524288.0;  // carrier word step: Fxosc / 2^19

// What a receiver must share with a sender to hear it, and what sets airtime.
struct ModemSettings {
  uint32_t frf;          // carrier word (Hz = frf * kFstepHz)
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
// How long after its start a packet sent with `m` has carried its header:
// the preamble and the first 8 symbols of the payload, in microseconds,
// unscaled.
double header_us(const ModemSettings &m);
// How long after a packet sent with `m` began a receiver that starts
// listening still locks onto it, in microseconds, unscaled: while enough of
// its preamble remains for the demodulator to detect it.
double lock_window_us(const ModemSettings &m);

}  // namespace vsim

#endif
