// The board's settings (settings.cpp), read from the environment at first
// use and at every vboard_reset, and the one parser of every VOSTEL_*
// variable the board reads: a part that keeps a setting of its own (the
// trace's length, the air) reads it through env_* here.
#ifndef VOSTEL_SIM_SETTINGS_H
#define VOSTEL_SIM_SETTINGS_H

#include <stdint.h>

#include <string>

namespace vsim {

// ---- the environment -----------------------------------------------------
// An unset or empty variable, or one that is not wholly a number of the
// kind asked (strtol/strtoull base 0, strtod; a double must be finite),
// gives the default.
const char *env_text(const char *name);  // nullptr when unset or empty
long env_long(const char *name, long dflt);
double env_double(const char *name, double dflt);
bool env_u64(const char *name, uint64_t *out);  // false: none given
std::string env_string(const char *name, const char *dflt);

// ---- the board's wiring and kernel ----------------------------------------
struct Wiring {
  std::string spidev;  // the device whose bus reaches the chip
  int nss;             // kernel GPIO numbers of the chip's NSS, RESET and DIO0
  int reset;           // pins (the header chip's base plus the settings'
                       // offsets; nss -1: NSS is on a chip select of the
                       // controller)
  int dio0;
  int dio1;            // DIO1 and DIO3: kernel numbers, -1 while unwired
  int dio3;
  int nss_ce;          // -1, or the controller's chip select N wired to NSS
  std::string ce_device;  // with nss_ce: the device of that chip select
};

// A GPIO chip of the board's kernel: lines base .. base + ngpio - 1,
// /dev/gpiochipN with N its index in KernelSettings::gpio_chips.
struct GpioChip {
  int base;
  int ngpio;
  std::string label;
};

// Settings of the board's kernel side, from the environment at each reset.
struct KernelSettings {
  int spi_count;                 // devices in spi_paths
  std::string spi_paths[8];
  uint32_t spi_max_speed_hz;     // the devices' maximum speed (device tree)
  uint32_t spi_bufsiz;           // spidev's bounce buffer: longest message
  int gpio_max;                  // highest number a chip covers
  bool gpio_sysfs;               // legacy sysfs GPIO: export, unexport and the
                                 // gpiochipB entries exist
  int gpio_chip_count;           // chips in gpio_chips; the first is the header's
  GpioChip gpio_chips[4];
  // Non-empty: the board plays no GPIO. Every GPIO path is the real
  // kernel's, and the radio's pins are lines of the gpio-sim chip whose
  // device directory (holding sim_gpioN/) this is (kernel_gpio.cpp).
  std::string gpio_kernel_chip;
};

void read_settings();
const Wiring &wiring();
const KernelSettings &kernel();
// Whether the board leaves GPIO to the kernel (KernelSettings::
// gpio_kernel_chip set); lock-free: any thread.
bool kernel_gpio();
double time_scale();                // airtimes are multiplied by this
void set_time_scale(double scale);  // > 0; anything else: 1
// `prefix` followed by the decimal digits of `n` ("gpiochip512").
std::string numbered_name(const char *prefix, long n);

}  // namespace vsim

#endif
