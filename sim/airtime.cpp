// LoRa time on air, as the SX1276 datasheet computes it (section "Time on
// air"): a symbol lasts 2^SF / BW; the preamble is the programmed number of
// symbols plus 4.25; the payload, header and CRC are coded in blocks of
// 4 * (SF - 2 * DE) bits, each sent as CR + 4 symbols, after 8 fixed symbols.
#include <math.h>

#include "modem.h"

namespace vsim {

namespace {

// Signal bandwidth in Hz by RegModemConfig1 Bw field (0..9).
const double kBandwidthHz[] = {7800.0,   10400.0,  15600.0,  20800.0,  31250.0,
                               41700.0,  62500.0,  125000.0, 250000.0, 500000.0};
const int kBandwidthCount = sizeof kBandwidthHz / sizeof kBandwidthHz[0];

// Symbols of the fixed part after the preamble (sync and header start).
const int kFixedPayloadSymbols = 8;
// Symbols the demodulator adds to the programmed preamble.
const double kPreambleExtraSymbols = 4.25;
// Preamble symbols the demodulator needs to detect a packet and lock onto
// it. The receiver searches for a preamble continuously, so one that starts
// listening while a packet's preamble is under way still catches it while
// this many symbols of it remain. Figures quoted for the SX127x run from
// about 4 to 6 symbols; the upper one is taken, so that the simulated
// receiver is never more forgiving than the real one.
const double kMinLockSymbols = 6.0;

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

double bandwidth_hz(int bw_index) {
  // The field values 10..15 are reserved; the chip behaves as at 500 kHz.
  return kBandwidthHz[clamp(bw_index, 0, kBandwidthCount - 1)];
}

double symbol_us(const ModemSettings &m) {
  return ldexp(1.0, clamp(m.sf, 6, 12)) / bandwidth_hz(m.bw_index) * 1e6;
}

int payload_symbols(const ModemSettings &m, int len) {
  const int sf = clamp(m.sf, 6, 12);
  const int cr = clamp(m.cr, 1, 4);
  const int de = m.ldro ? 1 : 0;
  const int bits = 8 * len - 4 * sf + 28 + (m.crc_on ? 16 : 0) - (m.implicit_header ? 20 : 0);
  const int block = 4 * (sf - 2 * de);
  // ceil for a positive numerator; max(..., 0) catches the rest.
  const int blocks = bits > 0 ? (bits + block - 1) / block : 0;
  return kFixedPayloadSymbols + blocks * (cr + 4);
}

double airtime_us(const ModemSettings &m, int len) {
  const double preamble = (m.preamble + kPreambleExtraSymbols);
  return (preamble + payload_symbols(m, len)) * symbol_us(m);
}

double header_us(const ModemSettings &m) {
  return (m.preamble + kPreambleExtraSymbols + kFixedPayloadSymbols) * symbol_us(m);
}

double lock_window_us(const ModemSettings &m) {
  const double spare = m.preamble + kPreambleExtraSymbols - kMinLockSymbols;
  return spare > 0 ? spare * symbol_us(m) : 0;
}

}  // namespace vsim
