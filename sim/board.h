// The board as a whole (board.cpp): what makes it, what a reset does to
// each part and in which order, and the fork handlers.
#ifndef VOSTEL_SIM_BOARD_H
#define VOSTEL_SIM_BOARD_H

namespace vsim {

// Runs once, at the first lock(): builds the board and resets it.
void board_first_use();
// A fresh board: settings read again, every part reset (vboard_reset).
void board_reset();

}  // namespace vsim

#endif
