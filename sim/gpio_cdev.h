// The GPIO character devices /dev/gpiochipN (gpio_cdev.cpp, gpio_cdev_v1.cpp)
// as the dispatch of file operations reaches them; what their two uAPI
// faces share is gpio_cdev_shared.h.
#ifndef VOSTEL_SIM_GPIO_CDEV_H
#define VOSTEL_SIM_GPIO_CDEV_H

#include <stddef.h>
#include <sys/types.h>

#include "vfiles.h"

namespace vsim {

int gpiochip_index(const char *path);   // N of "/dev/gpiochipN", -1 for any other path
int cdev_open_file(int chip, int flags, const char *path);
void cdev_describe(int chip, StatInfo *out);
void cdev_describe_request(StatInfo *out);  // a line request's anonymous inode
int cdev_ioctl(VFile *vf, unsigned long request, void *arg);
ssize_t cdev_read(VFile *vf, void *buf, size_t len);
void cdev_closed(VFile *vf);
void cdev_reset_all();
// In a forked child: every request open now is also the parent's.
void cdev_after_fork();

}  // namespace vsim

#endif
