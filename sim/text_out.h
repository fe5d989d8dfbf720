// Text appended to a caller's buffer: the live trace's lines and the
// reports to monitors are built with it.
#ifndef VOSTEL_SIM_TEXT_OUT_H
#define VOSTEL_SIM_TEXT_OUT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

namespace vsim {

// Appends to a bounded, always terminated buffer: what does not fit is cut.
struct Out {
  char *p;
  size_t n;
  size_t used;
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (used + 1 >= n) return;
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(p + used, n - used, fmt, ap);
    va_end(ap);
    if (k > 0) used = used + (size_t)k < n ? used + (size_t)k : n - 1;
  }
};

}  // namespace vsim

#endif
