// Prints the data model the cross build produced, as the board sees it: a
// 32-bit ARM target has 4-byte long and pointers, a 64-bit one 8-byte ones;
// both have a 64-bit off_t once the Python headers ask for large files, and a
// spi_ioc_transfer whose buffer fields are 64 bits wide whatever the pointer
// size.
#include <linux/spi/spidev.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>

int main() {
  std::printf("sizeof(long) = %zu\n", sizeof(long));
  std::printf("sizeof(void *) = %zu\n", sizeof(void *));
  std::printf("sizeof(off_t) = %zu\n", sizeof(off_t));
  std::printf("sizeof(time_t) = %zu\n", sizeof(time_t));
  std::printf("sizeof(struct spi_ioc_transfer) = %zu\n", sizeof(struct spi_ioc_transfer));
  return 0;
}
