// The spidev character devices and their ioctls (spidev.cpp).
#ifndef VOSTEL_SIM_SPIDEV_H
#define VOSTEL_SIM_SPIDEV_H

#include <stddef.h>
#include <sys/types.h>

#include "vfiles.h"

namespace vsim {

// The devices' settings: on a shared board the board's, set up when `fresh`.
void spidev_reset_all(bool fresh);
int spidev_index(const char *path);  // index in kernel().spi_paths, or -1
int spidev_open_file(int index, int flags, const char *path);
void spidev_closed(VFile *vf);
void spidev_describe(int index, StatInfo *out);
int spidev_ioctl(VFile *vf, unsigned long request, void *arg);
ssize_t spidev_read(VFile *vf, void *buf, size_t len);
ssize_t spidev_write(VFile *vf, const void *buf, size_t len);

}  // namespace vsim

#endif
