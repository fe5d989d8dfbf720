// The transceiver at register level (sx1276.cpp): modes, FIFO, IRQ, DIO pins.
// It reaches the air through air_radio.h, and the air reaches it back only
// through the receiver the chip attaches there.
#ifndef VOSTEL_SIM_SX1276_H
#define VOSTEL_SIM_SX1276_H

#include <stdint.h>

namespace vsim {

// The chip this process drives: its own on a private board, the board's on a
// shared one. `fresh` (a new board, or a reset) powers it on: datasheet
// reset values, FIFO cleared; a process that joins a standing board finds
// it as the others left it.
void chip_reset(bool fresh);
void chip_nss(int level);              // chip select changed (0 = selected)
void chip_nreset(int level);           // RESET pin changed (0 = held in reset)
bool chip_selected();                  // NSS low and the chip out of reset
// One transfer while NSS is low; continues the frame that NSS opened.
void chip_transfer(const uint8_t *tx, uint8_t *rx, uint32_t len);
int chip_dio0();
// Where the chip's DIO0, DIO1 and DIO3 outputs go: the line model attaches
// the wire (at every reset), which `drive` gets with the pin's number (0, 1,
// 3) and its level. Until then the levels stay on the pins.
void chip_wire_dios(void (*drive)(int dio, int level));
void chip_after_fork();
int chip_peek(int reg);
void chip_poke(int reg, int value);
int chip_fifo_peek(int addr);
void chip_fifo_poke(int addr, int value);

// A packet arrives now, as from a matching radio (vboard_inject_packet);
// false when the chip is not listening.
bool chip_inject(const uint8_t *payload, int len, bool crc_broken, double rssi_dbm, double snr_db);

}  // namespace vsim

#endif
