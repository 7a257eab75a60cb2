// Driver calls through the libusb backend, end to end, against simulated
// boards on an emulated USB bus.
#include "libusb_fixture.h"

namespace lutest {
namespace {

TEST_F(UsbBoard, SingleConversionReachesTheBoardThroughUsbfs) {
  start();
  EXPECT_EQ(fn<NbFn>("Get_Nb_Cartes")(), 1);
  constant(2, 1.5);
  U code = 0;
  ASSERT_EQ(ain(&code, 2), 0);
  EXPECT_EQ(code, code_of(1.5));
  EXPECT_EQ(commands(), std::vector<U>{3});
  EXPECT_GT(bridge_->count(USBDEVFS_SUBMITURB), 0);
  S count = 0, id = 0;
  char path[261] = {};
  ASSERT_EQ(fn<DevFn>("Get_devices")(&count, path, &id, bt_, 0), 0);
  EXPECT_STREQ(path, "usb:1-1");
}

}  // namespace
}  // namespace lutest
