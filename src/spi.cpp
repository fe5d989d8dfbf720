// SPI link through spidev.
#include "spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The controller's chip select stays unused: the driver frames every access
// with a GPIO line of its own.
const uint8_t kMode = SPI_NO_CS;  // mode 0, MSB first
const uint8_t kBitsPerWord = 8;
const uint32_t kSpeedHz = VOSTEL_SPI_SPEED_HZ;
const uint16_t kDelayUsecs = 5;   // after the last bit, before chip select rises

}  // namespace

int spi_init(const char *device) {
  // Close-on-exec: a program the process starts must not inherit the bus.
  int fd = open(device, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fd;
  uint8_t mode = kMode;
  uint8_t bits = kBitsPerWord;
  uint32_t speed = kSpeedHz;
  if (ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 || ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
      ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void spi_transfer(int fd, const uint8_t *tx, uint8_t *rx, int size) {
  struct spi_ioc_transfer xfer;
  memset(&xfer, 0, sizeof xfer);
  xfer.tx_buf = (uint64_t)(uintptr_t)tx;
  xfer.rx_buf = (uint64_t)(uintptr_t)rx;
  xfer.len = (uint32_t)size;
  xfer.speed_hz = kSpeedHz;
  xfer.delay_usecs = kDelayUsecs;
  xfer.bits_per_word = kBitsPerWord;
  // A failed transfer leaves rx as it was; register reads zero it first.
  (void)ioctl(fd, SPI_IOC_MESSAGE(1), &xfer);
}
