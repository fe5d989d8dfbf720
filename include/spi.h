// SPI link to the transceiver through the kernel's spidev character device.
//
// The controller's own chip select is switched off (SPI_NO_CS): the driver
// core frames every access with a GPIO line of its own. The link keeps no
// state; the descriptor belongs to the caller.
#ifndef VOSTEL_SPI_H
#define VOSTEL_SPI_H

#include <stdint.h>

// Clock of every transfer, in Hz. Each module build sets its own.
#ifndef VOSTEL_SPI_SPEED_HZ
#define VOSTEL_SPI_SPEED_HZ 5000000
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens and configures the device: mode 0 without chip select, 8-bit words,
// the build's clock. Returns the descriptor, the failed open's negative
// result, or -1 when the device refuses a setting (the descriptor is closed).
int spi_init(const char *device);

// One full-duplex transfer of `size` bytes. Failures are not reported: on
// error `rx` keeps what it held.
void spi_transfer(int fd, const uint8_t *tx, uint8_t *rx, int size);

#ifdef __cplusplus
}
#endif

#endif
