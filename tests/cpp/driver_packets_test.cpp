// The packet path of the driver on the virtual board.
#include <gtest/gtest.h>

#include <string.h>

#include "driver_fixture.h"
#include "lora.h"
#include "sx127x.h"
#include "vostel_board.h"

namespace {

class DriverPackets : public DriverOnBoard {
 protected:
  void SetUp() override {
    DriverOnBoard::SetUp();
    lora_explicit_header_mode();
  }
};

// Both FIFO bases are 0: a packet waiting to be read would be overwritten by
// the next transmission's payload. It must come out intact, or not at all.
TEST_F(DriverPackets, APacketWaitingWhenATransmissionStartsIsReadIntactAfterIt) {
  const struct {
    const char *what;
    int crc_ok;
    int expect_len;
  } cases[] = {{"intact", 1, 7}, {"payload CRC broken", 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    lora_enable_crc();
    lora_receive();
    ASSERT_EQ(vboard_inject_packet((const uint8_t *)"arrived", 7, c.crc_ok, -70, 6), 1);
    ASSERT_EQ(lora_send_packet((const uint8_t *)"XXXXXXXXXXXXXXXX", 16), LORA_OK);
    EXPECT_EQ(lora_received(), 1);
    uint8_t buf[255];
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(lora_receive_packet(buf, sizeof buf), c.expect_len);
    if (c.expect_len) {
      EXPECT_EQ(memcmp(buf, "arrived", 7), 0);
    }
    EXPECT_EQ(lora_received(), 0);
    EXPECT_EQ(lora_receive_packet(buf, sizeof buf), 0);
  }
}

TEST_F(DriverPackets, OnePacketIsHeldAtMostAndASecondUnreadOneIsDroppedNotMixedIn) {
  lora_receive();
  ASSERT_EQ(vboard_inject_packet((const uint8_t *)"first", 5, 1, -70, 6), 1);
  ASSERT_EQ(lora_send_packet((const uint8_t *)"XXXXXXXXXX", 10), LORA_OK);
  lora_receive();
  ASSERT_EQ(vboard_inject_packet((const uint8_t *)"second", 6, 1, -70, 6), 1);
  ASSERT_EQ(lora_send_packet((const uint8_t *)"YYYYYYYYYY", 10), LORA_OK);
  uint8_t buf[255];
  ASSERT_EQ(lora_receive_packet(buf, sizeof buf), 5);
  EXPECT_EQ(memcmp(buf, "first", 5), 0);
  EXPECT_EQ(lora_received(), 0) << "the overwritten packet must not be served";
}

// Out of reset the chip is in FSK mode: the driver knows it from its own
// pulse, refuses to send without a single register access, and takes a
// bring-up as the end of it.
TEST_F(DriverPackets, AfterAResetASendIsRefusedUntilTheNextBringUp) {
  EXPECT_EQ(lora_in_lora_mode(), 1);
  lora_reset();
  EXPECT_EQ(vboard_peek(REG_OP_MODE), 0x09);
  EXPECT_EQ(lora_in_lora_mode(), 0);
  vboard_trace_clear();
  EXPECT_EQ(lora_send_packet((const uint8_t *)"after-reset", 11), LORA_ERR_NOT_LORA);
  EXPECT_EQ(vboard_trace_size(), 0u);
  ASSERT_EQ(lora_init(), LORA_OK);
  EXPECT_EQ(lora_in_lora_mode(), 1);
  EXPECT_EQ(lora_send_packet((const uint8_t *)"after-init", 10), LORA_OK);
}

void no_call() {}

// The driver's own rules, which a C caller meets as the binding does: each
// refusal has its own result and reaches neither the chip nor the settings.
TEST_F(DriverPackets, TheDriversRulesRefuseWithTheirOwnResultsAndTouchNothing) {
  uint8_t buf[LORA_MAX_PAYLOAD + 1];
  memset(buf, 'x', sizeof buf);
  vboard_trace_clear();
  EXPECT_EQ(lora_send_packet(buf, 0), LORA_ERR_SIZE);
  EXPECT_EQ(lora_send_packet(buf, -1), LORA_ERR_SIZE);
  EXPECT_EQ(lora_send_packet(buf, LORA_MAX_PAYLOAD + 1), LORA_ERR_SIZE);
  EXPECT_EQ(vboard_trace_size(), 0u) << "a refused payload reached the chip";
  EXPECT_EQ(lora_send_packet(buf, LORA_MAX_PAYLOAD), LORA_OK);

  // While the radio is up, the wiring stays; a path that does not fit is
  // refused whatever the state.
  EXPECT_EQ(lora_set_pins(nullptr, 5, -1, -1), LORA_ERR_OPEN);
  char path[LORA_DEVICE_PATH_MAX + 2];
  memset(path, 'p', sizeof path - 1);
  path[0] = '/';
  path[sizeof path - 1] = 0;
  EXPECT_EQ(lora_set_pins(path, -1, -1, -1), LORA_ERR_PATH);
  lora_close();
  EXPECT_EQ(lora_set_pins(path, 5, -1, -1), LORA_ERR_PATH);
  path[LORA_DEVICE_PATH_MAX] = 0;  // one that just fits
  EXPECT_EQ(lora_set_pins(path, -1, -1, -1), LORA_OK);
  EXPECT_EQ(lora_init(), -1) << "the path that fits is the one taken";
  EXPECT_EQ(lora_set_pins("/dev/spidev0.0", 25, -1, -1), LORA_OK) << "a refused call changed the pins";
  ASSERT_EQ(lora_init(), LORA_OK);

  // After a reset the chip is in FSK mode: no wait and no listener.
  lora_reset();
  vboard_trace_clear();
  EXPECT_EQ(lora_wait_for_packet(1000), LORA_ERR_NOT_LORA);
  EXPECT_EQ(lora_on_receive(no_call), LORA_ERR_NOT_LORA);
  EXPECT_EQ(vboard_trace_size(), 0u);
  ASSERT_EQ(lora_init(), LORA_OK);
  EXPECT_EQ(lora_wait_for_packet(0), LORA_OK);
}

TEST_F(DriverPackets, ASendWithNothingWaitingLeavesTheReceiveSideAlone) {
  ASSERT_EQ(lora_send_packet((const uint8_t *)"ping", 4), LORA_OK);
  EXPECT_EQ(lora_received(), 0);
  uint8_t buf[8];
  EXPECT_EQ(lora_receive_packet(buf, sizeof buf), 0);
}

}  // namespace
