// The host side of the simulator's wire: a board that answers anything.
// A peer thread serves one board socket; each connection the host makes
// (the kit's device and endpoint objects each open their own) gets the next
// slice of the input as its whole reply stream, then the hang-up. The rest
// of the input is a script of kit and driver calls on that board, so that
// completions, descriptors and replies of any shape meet the code that
// decodes them: the kit's simulator backend and core, and the driver's
// transport and reply readers.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/platform/platform.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

#include "core.h"
#include "fuzz_input.h"
#include "io/io_calls.h"
#include "scripted_board.h"

namespace {

vtest::ScriptedBoard* g_board = nullptr;

// The driver's view of the board: endpoint objects of their own, as a
// board context of the driver holds them.
std::unique_ptr<drv::BoardContext> driver_context(usbkit::Device& dev) {
  auto ctx = std::make_unique<drv::BoardContext>();
  for (const usbkit::EndpointDescriptor& d : dev.endpoints()) {
    if (d.attributes != 2) continue;
    auto& slot = d.is_in() ? ctx->bulk_in : ctx->bulk_out;
    if (!slot) slot = usbkit::make_bulk_endpoint(dev.handle(), d);
  }
  ctx->control = usbkit::make_control_endpoint(dev.handle(), dev.endpoints().front());
  ctx->device = dev.handle();  // borrowed: the context never closes it
  return ctx;
}

void driver_calls(drv::BoardContext& ctx, fuzz::Input& in) {
  switch (in.byte() % 5) {
    case 0: {
      const drv::ValueReply r = drv::io::query_value(ctx, drv::CommandBlock(3));
      (void)r;
      break;
    }
    case 1: {
      uint8_t rev = 0;
      (void)drv::firmware_revision_read(ctx, &rev);
      break;
    }
    case 2:
      (void)drv::write_command(ctx, 0, drv::CommandBlock(20).put(4, in.u16()));
      break;
    case 3: {
      std::vector<uint8_t> reply(in.byte() % 80);
      uint32_t len = static_cast<uint32_t>(reply.size());
      (void)drv::bulk_read(&ctx, reply.data(), len, 1);
      if (len > reply.size()) std::abort();  // more than asked for
      break;
    }
    default: {
      uint8_t sink[40] = {};
      uint32_t len = in.byte() % 41;
      (void)drv::bulk_write(&ctx, sink, len, 1);
      break;
    }
  }
}

// One transfer of an endpoint into a buffer of exactly the asked size, so
// that a byte written past it is caught.
void transfer(usbkit::Endpoint* ep, fuzz::Input& in) {
  if (ep == nullptr) return;
  ep->set_timeout(in.byte() % 20);
  std::vector<uint8_t> buf(in.u16() % 5000);
  in.fill(buf.data(), buf.size());
  int32_t len = static_cast<int32_t>(buf.size());
  (void)ep->transfer(buf.data(), len);
  if (len < 0 || static_cast<size_t>(len) > buf.size()) std::abort();
}

void run(fuzz::Input& in) {
  std::unique_ptr<usbkit::Device> dev = usbkit::create_device(profile::kDeviceGuid);
  if (!dev || !dev->is_open()) return;
  std::unique_ptr<drv::BoardContext> ctx;
  struct Pending {
    std::vector<uint8_t> buf;
    usbkit::Transfer* t;
  };
  std::vector<Pending> reads;
  for (int step = 0; step < 48 && !in.empty() && dev->is_open(); ++step) {
    switch (in.byte() % 10) {
      case 0: {
        usbkit::ControlEndpoint* c = dev->control();
        if (c == nullptr) break;
        c->direction = in.byte() & 1 ? usbkit::ControlEndpoint::Direction::FromDevice
                                     : usbkit::ControlEndpoint::Direction::ToDevice;
        c->req_code = static_cast<uint8_t>(in.byte());
        c->value = in.u16();
        transfer(c, in);
        break;
      }
      case 1:
        transfer(dev->bulk_in(), in);
        break;
      case 2:
        transfer(dev->bulk_out(), in);
        break;
      case 3:
        if (usbkit::Endpoint* ep = dev->bulk_in(); ep != nullptr && reads.size() < 64) {
          Pending p{std::vector<uint8_t>(in.u16() % 4096), nullptr};
          p.t = ep->begin_read(p.buf.data(), static_cast<int32_t>(p.buf.size()));
          if (p.t != nullptr) reads.push_back(std::move(p));
        }
        break;
      case 4:
        if (!reads.empty()) {
          Pending& p = reads[in.byte() % reads.size()];
          (void)dev->bulk_in()->wait(p.t, in.byte() % 10);
        }
        break;
      case 5:
        if (!reads.empty()) {
          const size_t i = in.byte() % reads.size();
          int32_t len = 0;
          (void)dev->bulk_in()->finish(reads[i].t, len);
          if (len < 0 || static_cast<size_t>(len) > reads[i].buf.size()) std::abort();
          reads.erase(reads.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      case 6:
        if (usbkit::Endpoint* ep = in.byte() & 1 ? dev->bulk_in() : dev->bulk_out()) {
          switch (in.byte() % 4) {
            case 0:
              (void)ep->abort_pipe();
              break;
            case 1:
              (void)ep->reset_pipe();
              break;
            case 2:
              (void)ep->transfer_size();
              break;
            default:
              ep->set_transfer_size(in.u16());
              break;
          }
        }
        break;
      case 7:
        (void)dev->reset_port();
        break;
      case 8:
        if (!ctx) ctx = driver_context(*dev);
        driver_calls(*ctx, in);
        break;
      default:
        (void)dev->device_count();
        break;
    }
  }
  // Reads never finished are abandoned with their endpoint, which must not
  // write into their buffers after it has gone.
  ctx.reset();
  dev.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A folder of its own: no simulator of the user's is met or disturbed.
  ::setenv("VANTREL_NAMESPACE", ("hostfuzz-" + std::to_string(::getpid())).c_str(), 1);
  ::setenv("VANTREL_USB_BACKEND", "sim", 1);
  vplat::remove_namespace_at_exit(vplat::name_space());
  const std::string root = usbkit::wire::board_root();
  const std::string dir = root + "/" + profile::kDeviceGuid;
  if (root.empty() || !vplat::make_private_folder(root) || !vplat::make_private_folder(dir))
    std::abort();
  // Lives as long as the process.
  g_board = new vtest::ScriptedBoard(dir + "/board0", usbkit::wire::runtime_dir() + "/marker");
  if (!g_board->ok()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::vector<uint8_t>> replies(in.byte() % 16);
  for (auto& r : replies) r = in.bytes(in.u16() % 4096);
  g_board->set_replies(std::move(replies));
  run(in);
  if (!g_board->drain()) std::abort();
  return 0;
}
