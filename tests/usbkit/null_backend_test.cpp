// The kit without a device layer: nothing found, nothing opens, no crash,
// even with a simulated board present.
#include <gtest/gtest.h>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

#ifndef _WIN32
#include <unistd.h>
#endif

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
#ifndef _WIN32  // a board connection made by hand: a Unix socket
  int fd = usbkit::wire::connect_unix(path);
  ASSERT_GE(fd, 0) << "the board is there";
  EXPECT_EQ(usbkit::make_bulk_endpoint(fd, usbkit::EndpointDescriptor{}), nullptr);
  EXPECT_EQ(usbkit::make_control_endpoint(fd, usbkit::EndpointDescriptor{}), nullptr);
  ::close(fd);
#endif
}
