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
  CHIP_RX,               // LoRa continuous or single RX
  CHIP_IN_RESET,         // RESET held low
  CHIP_FSK,              // FSK/OOK mode
  CHIP_SLEEP,            // LoRa sleep
  CHIP_TX,               // LoRa TX
  CHIP_CAD,              // LoRa CAD: it looks for a preamble, it takes no packet
  CHIP_RX_WINDOW_ENDED,  // standby since a single-RX window ended with no packet
  CHIP_OTHER,            // LoRa standby, or a mode the model plays as standby
};

// The chip's receiving side, as the air reaches it (board lock held).
struct AirReceiver {
  // True while the chip is in continuous or single RX; fills in its current
  // settings.
  bool (*listening)(ModemSettings *out);
  ChipState (*state)();
  // A packet that matches starts arriving (RegModemStat shows it).
  void (*rx_start)(const ModemSettings &sender, int len);
  // It ended: FIFO, RxNbBytes, RxCurrentAddr, signal registers, flags, DIO
  // pins. True when the chip flagged PayloadCrcError (a broken payload in a
  // packet that carries a CRC).
  bool (*rx_done)(const uint8_t *payload, int len, bool crc_broken, double rssi_dbm, double snr_db);
  // It ended without a packet (collision, loss, receiver left RX).
  void (*rx_abort)();
};
// The chip attaches its receiver (at every power-on; the last one counts).
// Until then the air hears nothing for this board.
void air_attach(const AirReceiver *rx);

// The chip enters an RX mode or CAD (board lock held): from now on this board is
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
// there.
void air_cut_transmission();

// Frames already queued for this board are taken in now, as the reader
// thread would (board lock held): a packet that began before now counts as
// heard before a single-RX window or a CAD ends.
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

// The board's radio, at every reset (board lock held): this process's air is
// read again from the environment (VOSTEL_AIR). A fresh board (`fresh`: new,
// or vboard_reset) reads its link settings and seed again too
// (VOSTEL_SIM_RSSI, VOSTEL_SIM_SNR, VOSTEL_SIM_LOSS, VOSTEL_SIM_CORRUPT,
// VOSTEL_SIM_SEED) and has no packet on its way in; a process that joins a
// standing shared board hears with its radio as it stands.
void air_reset(bool fresh);
// In a forked child (single-threaded, no lock): the child leaves the parent's
// socket and reader thread alone and makes its own on next use.
void air_after_fork();
// vboard_set_link (board lock held): how this board hears the others.
void air_set_link(double rssi_dbm, double snr_db, double loss, double corrupt);

}  // namespace vsim

#endif
