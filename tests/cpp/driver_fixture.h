// A fresh virtual board and a driver brought up on it, for each test.
#ifndef VOSTEL_TESTS_DRIVER_FIXTURE_H
#define VOSTEL_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include "lora.h"
#include "vostel_board.h"

class DriverOnBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    lora_close();
    vboard_reset();
    lora_set_pins("/dev/spidev0.0", 25, 17, 4);
    ASSERT_EQ(lora_init(), LORA_OK);
  }
  void TearDown() override { lora_close(); }
};

#endif
