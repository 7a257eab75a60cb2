// The boards the transport tests add and the few steps of the board
// protocol they send by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>

namespace vtest {

// A board of profile `p`; its simulator id, -1 on failure.
inline int add_board(vsim::Control& sim, vsim::Profile p = vsim::Profile::Tavix,
                     bool full_speed = false, uint8_t rev = 20) {
  vsim::BoardSpec s;
  s.profile = p;
  s.full_speed = full_speed;
  s.firmware_revision = rev;
  return sim.add_board(s);
}

// Vendor request 0xB0 with a 60-byte command block (big-endian words).
inline bool send_command(usbkit::ControlEndpoint& c, uint16_t command,
                         std::initializer_list<std::pair<size_t, uint16_t>> words = {}) {
  uint8_t block[60] = {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command & 0xFF)};
  for (auto [off, v] : words) {
    block[off] = static_cast<uint8_t>(v >> 8);
    block[off + 1] = static_cast<uint8_t>(v & 0xFF);
  }
  c.target = usbkit::ControlEndpoint::Target::Device;
  c.req_type = usbkit::ControlEndpoint::ReqType::Vendor;
  c.direction = usbkit::ControlEndpoint::Direction::ToDevice;
  c.req_code = 0xB0;
  c.value = 0;
  c.index = 0;
  c.set_timeout(4060);
  int32_t len = 60;
  return c.transfer(block, len) && len == 60;
}

// Standard GET_STATUS of endpoint `ep`; -1 when the request fails.
inline int endpoint_status(usbkit::ControlEndpoint& c, uint8_t ep) {
  c.target = usbkit::ControlEndpoint::Target::Endpoint;
  c.req_type = usbkit::ControlEndpoint::ReqType::Standard;
  c.direction = usbkit::ControlEndpoint::Direction::FromDevice;
  c.req_code = 0;
  c.value = 0;
  c.index = ep;
  uint8_t st[2] = {0xEE, 0xEE};
  int32_t len = 2;
  if (!c.transfer(st, len) || len != 2) return -1;
  return st[0];
}

}  // namespace vtest
