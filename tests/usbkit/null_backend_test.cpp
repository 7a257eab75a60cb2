// The kit without a device layer: nothing found, nothing opens, no crash,
// even with a simulated board present.
#include <gtest/gtest.h>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

#include "board_socket.h"
#include "sim_session.h"
#include "test_env.h"

TEST(NullBackend, FindsNothingAndRefusesEverything) {
  vtest::fresh_namespace("null");
  vtest::set_env("VANTREL_USB_BACKEND", "null");  // chosen at the kit's first use
  auto sim = vtest::start_simulator();
  ASSERT_NE(sim, nullptr);
  const int id = sim->add_board(vsim::BoardSpec{});
  ASSERT_GE(id, 0);
  std::string path;
  for (const vsim::BoardInfo& b : sim->list())
    if (b.id == id) path = vtest::kit_path(b);
  ASSERT_NE(path, "");

  auto d = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
  EXPECT_EQ(d->device_count(), 0);
  EXPECT_FALSE(d->is_open());
  EXPECT_FALSE(d->open(0));
  EXPECT_EQ(d->handle(), usbkit::kInvalidHandle);
  EXPECT_EQ(d->bulk_in(), nullptr);
  EXPECT_FALSE(d->reset_port());
  EXPECT_EQ(usbkit::open_device_path(path), usbkit::kInvalidHandle);
  // A connection to the board made by hand is no handle of the kit's.
  const vtest::board_socket::Fd fd = vtest::board_socket::connect(path);
  ASSERT_NE(fd, vtest::board_socket::kNone) << "the board is there";
  const auto h = static_cast<usbkit::Handle>(fd);
  EXPECT_EQ(usbkit::make_bulk_endpoint(h, usbkit::EndpointDescriptor{}), nullptr);
  EXPECT_EQ(usbkit::make_control_endpoint(h, usbkit::EndpointDescriptor{}), nullptr);
  vtest::board_socket::close(fd);
}
