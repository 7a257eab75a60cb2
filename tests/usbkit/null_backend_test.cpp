// The kit without a device layer: nothing found, nothing opens, no crash,
// even with a simulated board present.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

#include "test_env.h"

// Puts a working simulated board in place, then checks that the kit, switched to its null backend,
// counts no devices and refuses to open the board by index or path.
TEST(NullBackend, FindsNothingAndRefusesEverything) {
  vtest::fresh_namespace("null");
  ::setenv("VANTREL_USB_BACKEND", "null", 1);  // chosen at the kit's first use
  auto sim = vsim::Simulator::start();
  ASSERT_NE(sim, nullptr);
  ASSERT_GE(sim->add_board(vsim::BoardSpec{}), 0);
  std::string path = sim->list().at(0).path;

  auto d = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
  EXPECT_EQ(d->device_count(), 0);
  EXPECT_FALSE(d->is_open());
  EXPECT_FALSE(d->open(0));
  EXPECT_EQ(d->handle(), usbkit::kInvalidHandle);
  EXPECT_EQ(d->bulk_in(), nullptr);
  EXPECT_FALSE(d->reset_port());
  EXPECT_EQ(usbkit::open_device_path(path), usbkit::kInvalidHandle);
  // Connects to the board's socket directly. The endpoint calls thus get a live descriptor, and
  // their null results come from the backend and not from a bad handle.
  int fd = usbkit::wire::connect_unix(path);
  ASSERT_GE(fd, 0) << "the board is there";
  EXPECT_EQ(usbkit::make_bulk_endpoint(fd, usbkit::EndpointDescriptor{}), nullptr);
  EXPECT_EQ(usbkit::make_control_endpoint(fd, usbkit::EndpointDescriptor{}), nullptr);
  ::close(fd);
  sim.reset();
  std::error_code ec;
  std::filesystem::remove_all(usbkit::wire::runtime_dir(), ec);
}
