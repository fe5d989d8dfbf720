// The board without its GPIO: the radio's NSS, RESET and DIO pins are lines
// of a real kernel's gpio-sim chip (VOSTEL_SIM_GPIO=kernel), and every GPIO
// path a program opens is the kernel's. The board still plays the spidev
// device and the chip.
//
// gpio-sim shows each line as sim_gpioN/ in its device directory: `value`
// reads the level the line has (what a consumer drives on an output, the
// pull on an input), and writing "pull-up" or "pull-down" to `pull` is an
// outside source driving an input, with edges for the consumers. So the
// chip's DIO outputs go to their lines' `pull`, and the chip samples NSS and
// RESET from their lines' `value` at each transfer: gpio-sim tells no one
// when a consumer sets a line, so the chip cannot see an edge between two
// transfers. Each transfer with NSS low is taken as a frame of its own, as
// the driver frames every register access.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kernel_gpio.h"
#include "libc.h"
#include "settings.h"
#include "sx1276.h"

namespace vsim {

namespace {

// "<chip>/sim_gpio<offset>/<attr>" of the header line `pin`.
std::string attr_path(int pin, const char *attr) {
  int offset = pin - kernel().gpio_chips[0].base;
  return kernel().gpio_kernel_chip + "/" + numbered_name("sim_gpio", offset) + "/" + attr;
}

// Says once per process that a line cannot be reached, with the reason.
void complain(const std::string &path) {
  static bool said;
  if (said) return;
  said = true;
  fprintf(stderr, "vostel board: %s: %s (VOSTEL_SIM_GPIO_KERNEL_CHIP)\n", path.c_str(), strerror(errno));
}

// The level the kernel shows on `pin`, or `otherwise` when it cannot be read.
int line_value(int pin, int otherwise) {
  std::string path = attr_path(pin, "value");
  int fd = real().open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    complain(path);
    return otherwise;
  }
  char c = 0;
  ssize_t n = real().read(fd, &c, 1);  // a fresh descriptor reads from the start
  real().close(fd);
  if (n != 1 || (c != '0' && c != '1')) return otherwise;
  return c - '0';
}

}  // namespace

void kernel_gpio_dio(int pin, int level) {
  std::string path = attr_path(pin, "pull");
  // O_TRUNC as a shell redirection has it: sysfs ignores it.
  int fd = real().open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    complain(path);
    return;
  }
  const char *text = level ? "pull-up" : "pull-down";
  if (real().write(fd, text, strlen(text)) < 0) complain(path);
  real().close(fd);
}

void kernel_gpio_sample() {
  const Wiring &w = wiring();
  // An unreadable line reads as its pull-up: the chip keeps working as if
  // the driver had not touched it.
  chip_nreset(line_value(w.reset, 1));
  if (w.nss_ce >= 0) return;  // spidev frames NSS itself
  chip_nss(1);
  if (line_value(w.nss, 1) == 0) chip_nss(0);
}

}  // namespace vsim
