// The kit against a board that sends what it likes (vtest::ScriptedBoard):
// the counts and lengths it claims never reach past the caller's buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vantrel/common/profiles.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

#include "scripted_board.h"
#include "test_env.h"
#ifdef _WIN32
#include "sim_session.h"
#endif

namespace {

std::vector<uint8_t> completion(uint32_t tag, uint32_t actual, std::vector<uint8_t> payload = {}) {
  usbkit::wire::Completion c;
  c.size = static_cast<uint32_t>(payload.size());
  c.tag = tag;
  c.actual = actual;
  std::vector<uint8_t> out(sizeof c + payload.size());
  std::memcpy(out.data(), &c, sizeof c);
  if (!payload.empty()) std::memcpy(out.data() + sizeof c, payload.data(), payload.size());
  return out;
}

// The device's information: address, device descriptor, bulk IN and OUT.
std::vector<uint8_t> info() {
  std::vector<uint8_t> p = {1, 18, 1, 0, 2, 0, 0, 0, 64};
  p.resize(19);
  for (const uint8_t ep : {uint8_t{0x86}, uint8_t{0x02}}) p.insert(p.end(), {7, 5, ep, 2, 0, 2, 0});
  return completion(1, static_cast<uint32_t>(p.size()), p);
}

class HostileBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::fresh_namespace("hostile");
    vtest::set_env("VANTREL_USB_BACKEND", "sim");
#ifdef _WIN32
    // The simulator's folder and token, none of its boards.
    sim_ = vtest::start_simulator();
    ASSERT_NE(sim_, nullptr);
#endif
    guid_ = vtl::kProfiles[0]->device_guid;
    board_ =
        std::make_unique<vtest::ScriptedBoard>(vtest::board_socket::board_path(guid_, "dev9000"),
                                               vtest::board_socket::private_path("marker"));
    ASSERT_TRUE(board_->ok());
  }
  void TearDown() override {
    board_.reset();
    vtest::unset_env("VANTREL_USB_BACKEND");
  }
  std::string guid_;
  std::unique_ptr<vtest::ScriptedBoard> board_;
#ifdef _WIN32
  std::unique_ptr<vsim::Control> sim_;
#endif
};

// A completion of an OUT transfer that claims more bytes than were sent:
// the caller learns at most what it sent.
TEST_F(HostileBoard, AnOutTransferMovesNoMoreThanItSent) {
  struct Case {
    bool control;
    uint32_t claimed;
    int32_t sent, got;
  };
  for (const Case c :
       {Case{true, 0xFFFFFFFF, 60, 60}, Case{true, 61, 60, 60}, Case{false, 4096, 512, 512},
        Case{false, 0x80000000, 8, 8}, Case{false, 3, 8, 3}}) {
    SCOPED_TRACE(std::string(c.control ? "control" : "bulk") + " OUT, " +
                 std::to_string(c.claimed) + " claimed");
    // The listing's two looks, the device, then its control, IN and OUT
    // endpoints: the one under test answers its first request.
    std::vector<std::vector<uint8_t>> replies = {{}, {}, info(), {}, {}, {}};
    replies[c.control ? 3 : 5] = completion(1, c.claimed);
    board_->set_replies(replies);
    {
      auto dev = usbkit::create_device(guid_);
      ASSERT_TRUE(dev->is_open());
      usbkit::Endpoint* ep =
          c.control ? static_cast<usbkit::Endpoint*>(dev->control()) : dev->bulk_out();
      ASSERT_NE(ep, nullptr);
      if (c.control) dev->control()->direction = usbkit::ControlEndpoint::Direction::ToDevice;
      std::vector<uint8_t> data(static_cast<size_t>(c.sent));
      int32_t len = c.sent;
      EXPECT_TRUE(ep->transfer(data.data(), len));
      EXPECT_EQ(len, c.got);
    }
    ASSERT_TRUE(board_->drain());
  }
}

// A queued read of nothing whose completion claims bytes: it got none.
TEST_F(HostileBoard, AQueuedReadOfNothingGetsNothing) {
  for (const uint32_t claimed : {100u, 0x80000000u}) {
    SCOPED_TRACE(std::to_string(claimed) + " claimed");
    board_->set_replies({{}, {}, info(), {}, completion(1, claimed, {1, 2, 3, 4}), {}});
    {
      auto dev = usbkit::create_device(guid_);
      ASSERT_TRUE(dev->is_open());
      usbkit::Endpoint* in = dev->bulk_in();
      ASSERT_NE(in, nullptr);
      usbkit::Transfer* t = in->begin_read(nullptr, 0);
      ASSERT_NE(t, nullptr);
      EXPECT_TRUE(in->wait(t, 2000));
      int32_t len = -7;
      (void)in->finish(t, len);
      EXPECT_EQ(len, 0);
    }
    ASSERT_TRUE(board_->drain());
  }
}

}  // namespace
