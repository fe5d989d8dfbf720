// The live trace's lines: each register access by its datasheet name, with
// what the value means for the registers whose bits say something on their
// own, and the edges of the chip's NSS, RESET and DIO0 pins. Pure functions
// of what they are given; trace.cpp writes the lines.
#ifndef VOSTEL_SIM_TRACE_DECODE_H
#define VOSTEL_SIM_TRACE_DECODE_H

#include <stddef.h>
#include <stdint.h>

namespace vsim {

// What the chip's state adds to one access.
struct RegContext {
  bool lora_page;  // registers 0x0D..0x3F are the LoRa page's (else the FSK page's)
  uint32_t frf;    // carrier word after the access (RegFrfMsb, Mid, Lsb)
};

// The datasheet name of register `reg` (0x00..0x7F) as reached now, or
// nullptr for an address the datasheet leaves unnamed.
const char *register_name(int reg, bool lora_page);

// What `value` means in register `reg` ("LoRa TX", "RxDone|ValidHeader"),
// into out (always terminated; empty when the register's bits say nothing
// more than the value).
void register_meaning(int reg, int value, bool write, const RegContext &ctx, char *out, size_t n);

// One line, newline included: time (CLOCK_MONOTONIC seconds, as every
// process on the machine reads it), name, R or W, value, meaning.
// Returns its length (cut to n - 1).
size_t reg_line(char *out, size_t n, uint64_t t_us, int reg, int value, bool write, const RegContext &ctx);
// A pin ("NSS", "RESET", "DIO0") that went to `level`.
size_t pin_line(char *out, size_t n, uint64_t t_us, const char *pin, int level);

}  // namespace vsim

#endif
