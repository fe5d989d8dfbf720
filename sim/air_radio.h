// The air's radio rules (air_radio.cpp): who hears what, collisions, the
// lock window, the receiving board's link (RSSI, SNR, loss, corruption).
// Below it the transport (air_transport.h) carries the packets between
// processes; above it the chip (sx1276.cpp) transmits and listens through
// the calls here, and hears back only through the receiver it attaches.
#ifndef VOSTEL_SIM_AIR_RADIO_H
#define VOSTEL_SIM_AIR_RADIO_H

#include <stdint.h>

#include "modem.h"

namespace vsim {

// What the chip is doing, for a packet it does not take: why it does not.
enum ChipState {
  CHIP_RX,        // LoRa continuous RX
  CHIP_IN_RESET,  // RESET held low
  CHIP_FSK,       // FSK/OOK mode
  CHIP_SLEEP,     // LoRa sleep
  CHIP_TX,        // LoRa TX
  CHIP_OTHER,     // LoRa standby, or a mode the model plays as standby
};

// The chip's receiving side, as the air reaches it (board lock held).
struct AirReceiver {
  // True while the chip is in continuous RX; fills in its current settings.
  bool (*listening)(ModemSettings *out);
  ChipState (*state)();
  // A packet that matches starts arriving (RegModemStat shows it).
  void (*rx_start)(const ModemSettings &sender, int len);
  // It ended: FIFO, RxNbBytes, RxCurrentAddr, signal registers, flags, DIO0.
  // True when the chip flagged PayloadCrcError (a broken payload in a
  // packet that carries a CRC).
  bool (*rx_done)(const uint8_t *payload, int len, bool crc_broken, double rssi_dbm, double snr_db);
  // It ended without a packet (collision, loss, receiver left RX).
  void (*rx_abort)();
};
// The chip attaches its receiver (at every power-on; the last one counts).
// Until then the air hears nothing for this board.
void air_attach(const AirReceiver *rx);

// The chip enters continuous RX (board lock held): from now on this board is
// on the air and hears the others. A packet whose preamble is under way, and
// that the chip would demodulate, is received as if the chip had listened
// from its start, if it is still inside its lock window. Cheap after the
// first call.
void air_listen();

// The chip starts a transmission (board lock held). Returns the moment, in
// now_us() time, at which the last bit leaves: airtime scaled by time_scale().
uint64_t air_transmit(const ModemSettings &m, const uint8_t *payload, int len);

// What a receiver with settings `rx` hears on its channel now (board lock
// held): true, with the level in dBm at which this board hears the others,
// while another board's packet whose band overlaps rx's is on air.
bool air_signal(const ModemSettings &rx, double *dbm);

// A fresh board (vboard_reset, board lock held): the air, link settings and
// seed are read again from the environment (VOSTEL_AIR, VOSTEL_SIM_RSSI,
// VOSTEL_SIM_SNR, VOSTEL_SIM_LOSS, VOSTEL_SIM_CORRUPT, VOSTEL_SIM_SEED) and
// no packet is on its way in.
void air_reset();
// In a forked child (single-threaded, no lock): the child leaves the parent's
// socket and reader thread alone and makes its own on next use.
void air_after_fork();
// vboard_set_link (board lock held): how this board hears the others.
void air_set_link(double rssi_dbm, double snr_db, double loss, double corrupt);

}  // namespace vsim

#endif
