// The one mark of a symbol the board library exports: the C API
// (vostel_board.h) and the libc wrappers. Everything else is hidden
// (-fvisibility=hidden); tests/cpp/board_static_code.sh --exports checks the
// list.
#ifndef VOSTEL_SIM_EXPORT_H
#define VOSTEL_SIM_EXPORT_H

#define VSIM_EXPORT extern "C" __attribute__((visibility("default")))

#endif
