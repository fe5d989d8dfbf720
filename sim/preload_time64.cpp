// The entry points of 32-bit programs built with a 64-bit time_t
// (_TIME_BITS=64, glibc 2.34 and later): stat and select take structures
// with 64-bit times there and have names of their own (__stat64_time64,
// __select64...). This file is built with those widths, so that the C
// library's headers give each wrapper below its 64-bit-time name. ioctl's
// form, __ioctl_time64, carries no time and lives in preload.cpp. On other
// targets the file is empty.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>

#include "preload.h"

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32

using namespace vsim::preload;

// Each definition gets the symbol that the headers map its name to.
#define TIMED_NEXT_STAT __stat64_time64
#define TIMED_NEXT_LSTAT __lstat64_time64
#define TIMED_NEXT_FSTAT __fstat64_time64
#define TIMED_NEXT_FSTATAT __fstatat64_time64
#define TIMED_NEXT_SELECT __select64
#define TIMED_NEXT_PPOLL __ppoll64
#define TIMED_NEXT_PSELECT __pselect64
#define TIMED_PPOLL_CHK __ppoll64_chk
#include "preload_timed.inc"

#endif
