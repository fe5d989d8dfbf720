// The sysfs face of the GPIO lines (sysfs_gpio.cpp): export, unexport and
// the attributes of gpioN and gpiochipB, over the line model.
#ifndef VOSTEL_SIM_SYSFS_GPIO_H
#define VOSTEL_SIM_SYSFS_GPIO_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "vfiles.h"

namespace vsim {

// A fresh board: pollers of value files wake to find their files stale.
void gpio_sysfs_reset();
// `path`: normalised, absolute, one that sysfs_owns.
int gpio_open_file(const char *path, int flags);
int gpio_access(const char *path, int mode);
int gpio_stat(const char *path, bool follow, StatInfo *out);
int gpio_readlink(const char *path, std::string *text);
void gpio_describe(const VFile *vf, StatInfo *out);
ssize_t gpio_read(VFile *vf, void *buf, size_t len, uint64_t pos);
ssize_t gpio_write(VFile *vf, const void *buf, size_t len);
bool gpio_file_stale(const VFile *vf);

}  // namespace vsim

#endif
