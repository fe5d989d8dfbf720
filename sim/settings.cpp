// The board's settings, read from the environment at first use and at every
// vboard_reset:
//
//   VOSTEL_SIM_SPI_DEVICES  spidev devices that exist, separated by ':', each
//                           under /dev (default "/dev/spidev0.0:/dev/spidev0.1",
//                           at most 8); any other /dev/spidev* is missing
//   VOSTEL_SIM_SPIDEV       the device whose bus reaches the chip
//                           (default "/dev/spidev0.0")
//   VOSTEL_SIM_NSS          header pin (line offset on the header chip) wired
//                           to the chip's NSS pin (default 25), or "ce0",
//                           "ce1"...: the NSS pin is on the SPI controller's
//                           chip select N of VOSTEL_SIM_SPIDEV's bus, and
//                           spidevB.N's framing selects the chip
//   VOSTEL_SIM_RESET        header pin wired to the chip's RESET pin (default 17)
//   VOSTEL_SIM_DIO0         header pin wired to the chip's DIO0 pin (default 4);
//                           the lines' kernel numbers are the base plus these
//   VOSTEL_SIM_DIO1, VOSTEL_SIM_DIO3
//                           header pins wired to the chip's DIO1 and DIO3
//                           pins (default none: they reach no line)
//   VOSTEL_SIM_GPIO_BASE    kernel number of the header chip's first line
//                           (default 0; Raspberry Pi OS from 6.6: 512, Pi 5: 571)
//   VOSTEL_SIM_GPIO_LABEL   the header chip's label (default "pinctrl-bcm2835")
//   VOSTEL_SIM_GPIO_NGPIO   its lines (default 58 for pinctrl-bcm2711, else 54)
//   VOSTEL_SIM_GPIO_CHIPS   further chips, "label:base:ngpio" separated by ','
//                           (default none); /dev/gpiochip1, 2... in that order
//   VOSTEL_SIM_GPIO_SYSFS   0: a kernel without legacy sysfs GPIO: no export,
//                           no unexport, no gpiochipB entries; only the
//                           character devices (default 1)
//   VOSTEL_SIM_GPIO         "kernel": the board plays no GPIO; the real
//                           kernel's lines are used (a gpio-sim chip, whose
//                           device directory VOSTEL_SIM_GPIO_KERNEL_CHIP
//                           names: the radio's pins are its lines at the
//                           offsets above, and the base is not used)
//   VOSTEL_SIM_SPI_MAX_HZ   the spidev devices' maximum clock (default 125000000)
//   VOSTEL_SIM_SPI_BUFSIZ   spidev's buffer: the longest message (default 4096)
//   VOSTEL_SIM_TIME_SCALE   airtimes are multiplied by this (default 1)
//   VOSTEL_SIM_TRACE_MAX    events the trace keeps; older ones are dropped
//                           (default 65536; 0 keeps none)
//   VOSTEL_SIM_TRACE_FILE   the live trace's file, "-" for standard error
//                           (default none: no live trace)
//
// (VOSTEL_SIM_TRACE_MAX and _FILE are read by trace.cpp, the air's and its link's
// variables by air_transport.cpp and air_radio.cpp, all through the parsers
// here.) The settings live in a
// never-freed heap object: threads may still use the board while the
// process ends.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "settings.h"

namespace vsim {

namespace {

const char kDefaultSpiDevices[] = "/dev/spidev0.0:/dev/spidev0.1";
const char kDefaultChipSpidev[] = "/dev/spidev0.0";
const int kDefaultNss = 25;
const int kDefaultReset = 17;
const int kDefaultDio0 = 4;
const long kDefaultSpiMaxHz = 125000000;
const long kDefaultSpiBufsiz = 4096;
const char kDefaultGpioLabel[] = "pinctrl-bcm2835";

struct Settings {
  Wiring wiring;
  KernelSettings kernel;
  double time_scale;
};
Settings *g;  // made once, never freed
// Whether the kernel's GPIO is used, for the paths' dispatch before the lock:
// 1 or 0 once the settings are read, -1 before.
std::atomic<int> g_kernel_gpio{-1};

bool kernel_gpio_wanted() {
  return env_string("VOSTEL_SIM_GPIO", "") == "kernel" && !env_string("VOSTEL_SIM_GPIO_KERNEL_CHIP", "").empty();
}

// The header chip, then the further ones. Bases and sizes are kept in the
// range a kernel could have.
void read_gpio_chips(KernelSettings *k) {
  const long kMaxBase = 1 << 16;
  GpioChip &h = k->gpio_chips[0];
  h.label = env_string("VOSTEL_SIM_GPIO_LABEL", kDefaultGpioLabel);
  long base = env_long("VOSTEL_SIM_GPIO_BASE", 0);
  h.base = static_cast<int>(base < 0 || base > kMaxBase ? 0 : base);
  long ngpio = env_long("VOSTEL_SIM_GPIO_NGPIO", h.label == "pinctrl-bcm2711" ? 58 : 54);
  h.ngpio = static_cast<int>(ngpio < 1 || ngpio > 1024 ? 54 : ngpio);
  k->gpio_chip_count = 1;
  k->gpio_sysfs = env_long("VOSTEL_SIM_GPIO_SYSFS", 1) != 0;
  k->gpio_kernel_chip = kernel_gpio_wanted() ? env_string("VOSTEL_SIM_GPIO_KERNEL_CHIP", "") : "";
  std::string more = env_string("VOSTEL_SIM_GPIO_CHIPS", "");
  const int max_chips = static_cast<int>(sizeof k->gpio_chips / sizeof k->gpio_chips[0]);
  size_t start = 0;
  while (start < more.size() && k->gpio_chip_count < max_chips) {
    size_t comma = more.find(',', start);
    if (comma == std::string::npos) comma = more.size();
    std::string item = more.substr(start, comma - start);
    start = comma + 1;
    size_t c1 = item.find(':'), c2 = item.rfind(':');
    if (c1 == std::string::npos || c2 == c1) continue;
    long b = strtol(item.c_str() + c1 + 1, nullptr, 10), n = strtol(item.c_str() + c2 + 1, nullptr, 10);
    if (b < 0 || b > kMaxBase || n < 1 || n > 1024) continue;
    GpioChip &c = k->gpio_chips[k->gpio_chip_count++];
    c.label = item.substr(0, c1);
    c.base = static_cast<int>(b);
    c.ngpio = static_cast<int>(n);
  }
}

}  // namespace

// The process's environment itself, not getenv: a program may define a
// getenv of its own that cannot answer yet when the board first reads its
// settings (bash's looks at its shell variables, which it has not yet made
// when its start opens /dev/tty).
const char *env_text(const char *name) {
  size_t n = strlen(name);
  for (char **e = environ; e && *e; e++)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return (*e)[n + 1] ? *e + n + 1 : nullptr;
  return nullptr;
}

long env_long(const char *name, long dflt) {
  const char *s = env_text(name);
  if (!s) return dflt;
  char *end;
  long v = strtol(s, &end, 0);
  return *end ? dflt : v;
}

double env_double(const char *name, double dflt) {
  const char *s = env_text(name);
  if (!s) return dflt;
  char *end;
  double v = strtod(s, &end);
  return (*end || !isfinite(v)) ? dflt : v;
}

bool env_u64(const char *name, uint64_t *out) {
  const char *s = env_text(name);
  if (!s) return false;
  char *end;
  unsigned long long v = strtoull(s, &end, 0);
  if (*end) return false;
  *out = v;
  return true;
}

std::string env_string(const char *name, const char *dflt) {
  const char *s = env_text(name);
  return s ? s : dflt;
}

// A path may be dispatched before the board's first use has read the
// settings; the environment answers then.
bool kernel_gpio() {
  int known = g_kernel_gpio;
  return known < 0 ? kernel_gpio_wanted() : known != 0;
}

void read_settings() {
  if (!g) g = new Settings();
  Wiring &w = g->wiring;
  w.spidev = env_string("VOSTEL_SIM_SPIDEV", kDefaultChipSpidev);
  KernelSettings &k = g->kernel;
  read_gpio_chips(&k);
  int base = k.gpio_chips[0].base;
  w.nss = base + static_cast<int>(env_long("VOSTEL_SIM_NSS", kDefaultNss));
  w.nss_ce = -1;
  w.ce_device.clear();
  const char *nss = env_text("VOSTEL_SIM_NSS");
  if (nss && (nss[0] == 'c' || nss[0] == 'C') && (nss[1] == 'e' || nss[1] == 'E') && nss[2]) {
    char *end;
    long ce = strtol(nss + 2, &end, 10);
    if (!*end && ce >= 0 && ce < 256 && nss[2] >= '0' && nss[2] <= '9') {
      w.nss = -1;
      w.nss_ce = static_cast<int>(ce);
      // spidevB.C: the device of chip select N on bus B.
      size_t dot = w.spidev.rfind('.');
      char number[8];
      snprintf(number, sizeof number, "%ld", ce);
      w.ce_device = dot == std::string::npos ? w.spidev : w.spidev.substr(0, dot + 1) + number;
    }
  }
  w.reset = base + static_cast<int>(env_long("VOSTEL_SIM_RESET", kDefaultReset));
  w.dio0 = base + static_cast<int>(env_long("VOSTEL_SIM_DIO0", kDefaultDio0));
  long dio1 = env_long("VOSTEL_SIM_DIO1", -1), dio3 = env_long("VOSTEL_SIM_DIO3", -1);
  w.dio1 = dio1 < 0 ? -1 : base + static_cast<int>(dio1);
  w.dio3 = dio3 < 0 ? -1 : base + static_cast<int>(dio3);

  std::string devices = env_string("VOSTEL_SIM_SPI_DEVICES", kDefaultSpiDevices);
  k.spi_count = 0;
  size_t start = 0;
  const int max_devices = static_cast<int>(sizeof k.spi_paths / sizeof k.spi_paths[0]);
  while (start <= devices.size() && k.spi_count < max_devices) {
    size_t colon = devices.find(':', start);
    if (colon == std::string::npos) colon = devices.size();
    if (colon > start) k.spi_paths[k.spi_count++] = devices.substr(start, colon - start);
    start = colon + 1;
  }
  k.spi_max_speed_hz = static_cast<uint32_t>(env_long("VOSTEL_SIM_SPI_MAX_HZ", kDefaultSpiMaxHz));
  k.spi_bufsiz = static_cast<uint32_t>(env_long("VOSTEL_SIM_SPI_BUFSIZ", kDefaultSpiBufsiz));
  g_kernel_gpio = k.gpio_kernel_chip.empty() ? 0 : 1;
  // As on the kernel, the numbers that exist are those the chips cover.
  k.gpio_max = 0;
  for (int i = 0; i < k.gpio_chip_count; i++)
    if (k.gpio_chips[i].base + k.gpio_chips[i].ngpio - 1 > k.gpio_max)
      k.gpio_max = k.gpio_chips[i].base + k.gpio_chips[i].ngpio - 1;

  g->time_scale = env_double("VOSTEL_SIM_TIME_SCALE", 1.0);
}

const Wiring &wiring() { return g->wiring; }
const KernelSettings &kernel() { return g->kernel; }
double time_scale() { return g->time_scale; }
void set_time_scale(double scale) { g->time_scale = scale > 0 ? scale : 1.0; }

std::string numbered_name(const char *prefix, long n) {
  char digits[24];
  snprintf(digits, sizeof digits, "%ld", n);
  return std::string(prefix) + digits;
}

}  // namespace vsim
