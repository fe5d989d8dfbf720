// The radio's pins on a real kernel's gpio-sim lines, when the board leaves
// GPIO to the kernel (kernel_gpio.cpp; settings.h's kernel_gpio() tells).
#ifndef VOSTEL_SIM_KERNEL_GPIO_H
#define VOSTEL_SIM_KERNEL_GPIO_H

namespace vsim {

// The chip drives one of its DIO pins onto the gpio-sim line `pin`.
void kernel_gpio_dio(int pin, int level);
// Before a transfer: the chip takes RESET and NSS as the kernel shows them.
void kernel_gpio_sample();

}  // namespace vsim

#endif
