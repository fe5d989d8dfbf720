// What the air tells a monitor (tools/vostel-air watch): a monitor is a
// socket in the air's directory named <pid>-<nonce>.monitor, which no board
// takes for a radio. It says hello to every board when it starts; a board
// also finds the monitors when it joins the air and each time it lists the
// air to transmit. The sender of a packet reports the transmission, and each
// board that the packet reached reports what became of it there; the monitor
// joins them by the sender's name and the packet's start. A report is text:
// a first line "VMON1", then key=value lines. Nothing a board does depends on
// whether a monitor is there, only what it reports.
#ifndef VOSTEL_SIM_AIR_REPORT_H
#define VOSTEL_SIM_AIR_REPORT_H

#include <stddef.h>
#include <stdint.h>

namespace vsim {

struct ModemSettings;

// What became of one packet at a board it reached. The name and text of
// each are in air_report.cpp's table, in this order.
enum Outcome {
  OUTCOME_NONE,            // no miss: the demodulator takes it
  OUTCOME_LOCKED,          // being demodulated; the final word comes at its end
  OUTCOME_RECEIVED,        // delivered intact
  OUTCOME_CRC_ERROR,       // delivered with PayloadCrcError
  OUTCOME_CORRUPT_NO_CRC,  // delivered broken, in a packet that carries no CRC
  OUTCOME_COLLISION,       // another packet overlapped it on its channel
  OUTCOME_LOST,            // the board's loss setting drew it
  OUTCOME_CUT,             // its sender stopped before the header was out
  OUTCOME_LEFT_RX,         // the receiver left that RX session before the end
  OUTCOME_BUSY,            // the demodulator was taken by another packet
  OUTCOME_TOO_LATE,        // RX entered after its lock window
  OUTCOME_IN_RESET,        // the chip was held in reset
  OUTCOME_FSK_MODE,        // the chip was in FSK/OOK mode
  OUTCOME_SLEEPING,        // LoRa sleep
  OUTCOME_TRANSMITTING,    // LoRa TX
  OUTCOME_IN_CAD,          // LoRa CAD, which takes no packet
  OUTCOME_RX_WINDOW_ENDED, // standby since its single-RX window ended with none
  OUTCOME_NOT_IN_RX,       // standby or another mode than an RX mode
  OUTCOME_WRONG_SF,
  OUTCOME_WRONG_BW,
  OUTCOME_WRONG_CHANNEL,   // carrier further off than the demodulator follows
  OUTCOME_WRONG_IQ,        // the receiver's I/Q polarity is not the sender's chirps'
  OUTCOME_IQ_INCONSISTENT, // RegInvertIQ2 does not go with RegInvertIQ's receiver bit
  OUTCOME_WRONG_SYNC_WORD,
  OUTCOME_WRONG_LDRO,      // LowDataRateOptimize differs
  OUTCOME_WRONG_HEADER_MODE,
  OUTCOME_WRONG_IMPLICIT_LENGTH,  // implicit header: RegPayloadLength differs
  OUTCOME_WRONG_IMPLICIT_CR,      // implicit header: the coding rate differs
  OUTCOME_COUNT
};
const char *outcome_name(Outcome o);  // "wrong-sf"
const char *outcome_text(Outcome o);  // "missed: wrong SF"

const char kMonitorSuffix[] = ".monitor";
const size_t kReportMax = 3072;  // the longest report: 255 payload bytes and 32 boards

// Who a report comes from: the board's socket name without its suffix, and
// its program's command line.
struct Reporter {
  const char *board;
  const char *program;
};

// The sender's report of a transmission (`to`: "board:status,..." of every
// board on the air when it began, status sent, full, gone or failed). For one
// cut short it is sent again when it stops: `end_us` and `airtime_us` what it
// had on air, `planned_end_us` when it would have ended (0 when not cut).
struct TxTimes {
  uint64_t start_us, end_us, planned_end_us;
  double airtime_us;
  double time_scale;
};
size_t report_transmission(char *out, size_t n, const Reporter &from, const ModemSettings &m, const TxTimes &t,
                           const uint8_t *payload, int len, const char *to);
// A board's report of what became of the transmission that `sender` began
// at `start_us`. `mine`: the board's settings when the chip is in an RX mode
// (else nullptr); `rssi_dbm` and `snr_db` are given when the chip took the
// packet; `note`, when given, says more than the receiver's settings would.
size_t report_outcome(char *out, size_t n, const Reporter &from, const char *sender, uint64_t start_us, Outcome o,
                      const ModemSettings *mine, const double *rssi_dbm, const double *snr_db, const char *note);
// The name of the monitor that a hello datagram announces, or nullptr when
// it is no hello.
const char *monitor_hello(const char *data, size_t len, char *name, size_t n);

}  // namespace vsim

#endif
