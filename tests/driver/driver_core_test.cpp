// What the exports cannot reach: the transport primitives on a board
// context that has no endpoint objects, and the status mapping.
#include <gtest/gtest.h>

#include "driver.h"

namespace {

TEST(Transport, ContextWithoutEndpointObjectsAnswers30) {
  drv::BoardContext empty;
  uint8_t buf[60] = {};
  for (drv::BoardContext* ctx : {static_cast<drv::BoardContext*>(nullptr), &empty}) {
    uint32_t len = sizeof buf;
    EXPECT_EQ(drv::vendor_out(ctx, 0xB0, buf, len, 1), 30);
    len = 4;
    EXPECT_EQ(drv::bulk_read(ctx, buf, len, 1), 30);
    len = 4;
    EXPECT_EQ(drv::bulk_write(ctx, buf, len, 1), 30);
  }
  EXPECT_EQ(drv::send_command(empty, drv::CommandBlock(30)), 30);
  EXPECT_EQ(drv::send_abort_request(empty), 30);
  // 45, not 1: a caller must not reset a pipe it cannot ask about.
  EXPECT_EQ(drv::endpoint_halted(nullptr, 1), 45);
}

TEST(Transport, KitErrorsMapToStatuses) {
  EXPECT_EQ(drv::map_last_error(usbkit::kErrorIoPending), -35);
  for (uint32_t e : {usbkit::kErrorGenFailure, usbkit::kErrorDeviceGone, usbkit::kErrorCancelled, 0u})
    EXPECT_EQ(drv::map_last_error(e), 43) << e;
}

TEST(Lifecycle, BoardCallsBeforeAttachAnswerTheAttachStatus) {
  EXPECT_NE(drv::attach_status(), 0);
  EXPECT_EQ(drv::guard_acquire(300, 0), drv::attach_status());
  EXPECT_EQ(drv::station_take(0), drv::attach_status());
  EXPECT_EQ(drv::context(0), nullptr);
}

}  // namespace
