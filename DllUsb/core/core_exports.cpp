// Exports of the call frame, discovery, transport maintenance and revisions.
// Each one unpacks its arguments and calls the core.
#include <cstring>

#include "state.h"

using drv::BoardContext;
using drv::CommandBlock;
using drv::Status;

namespace {
// Turns each C call into core work and its status into a C code. Calls that reach the board run
// inside export_call, which stops exceptions, and most of them inside board_call, which holds the
// guard while the lambda runs. Others only read or set process state, or look at an endpoint
// without the guard. The pipe calls share one numbering: 0 control, 1 bulk OUT, 2 bulk IN. The raw
// pointer found for a pipe is valid only while the Endpoints copy it came from lives.
usbkit::Endpoint* pipe_endpoint(const drv::Endpoints& eps, uint16_t pipe) {
  switch (pipe) {
    case 0:
      return eps.control.get();
    case 1:
      return eps.bulk_out.get();
    case 2:
      return eps.bulk_in.get();
    default:
      return nullptr;
  }
}
}  // namespace

VTL_EXPORT int16_t Get_Conf(uint8_t* out) {
  VTL_TRACE_EXPORT(out);
  if (out == nullptr) return drv::to_c(drv::kBadParameter);
  // The caller's buffer must hold kConfigSize bytes; no length is passed to check it against.
  std::memcpy(out, drv::config().bytes.data(), drv::kConfigSize);
  return drv::to_c(drv::kOk);
}

VTL_EXPORT int16_t Get_Nb_Cartes() {
  VTL_TRACE_EXPORT();
  // The result is a count, not a status, so a failed attach reads as no boards. Nothing is
  // enumerated again here beyond what attaching does.
  if (drv::ensure_attached() != drv::kOk) return 0;
  return static_cast<int16_t>(drv::board_count());
}

VTL_EXPORT void Init_Capt(const void* table, uint16_t flag) {
  VTL_TRACE_EXPORT(table, flag);
  // Any other flag, or a null table, leaves the installed table in place. The table stays the
  // caller's, so it must outlive its use.
  if (flag == 1 && table != nullptr) drv::set_sensor_table(static_cast<const uint8_t*>(table));
}

VTL_EXPORT int16_t Set_Verrouillage_Type(uint8_t type) {
  VTL_TRACE_EXPORT(type);
  // Only 1 selects the per-call lock; 2, for example, stores 0. The type is read when a board is
  // claimed, so a claim already made is not changed here.
  drv::set_process_lock_type(type == 1 ? 1u : 0u);
  return drv::to_c(drv::kOk);
}

VTL_EXPORT int16_t Get_last_error(uint16_t* value, uint16_t selector, uint16_t /*reserved*/,
                                  uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(value, selector, board_type, board);
  if (value == nullptr) return drv::to_c(drv::kBadParameter);
  return drv::export_call([&] {
    return drv::board_call(board_type, board, [&](BoardContext& ctx) -> Status {
      using C = drv::protocol::LastError;
      Status s = drv::send_command(ctx, CommandBlock(C::kNumber).put(C::kSelector, selector));
      if (s != drv::kOk) return s;
      uint8_t reply[C::kReply] = {};
      uint32_t len = sizeof reply;
      s = drv::bulk_read(&ctx, reply, len, 1);
      if (s != drv::kOk) return s;
      *value = drv::le16(reply);
      // By now *value is written, so a board error can come with a valid value; after a failed
      // transfer it is untouched.
      return drv::board_status(drv::le16(reply + 2));
    });
  });
}

VTL_EXPORT int16_t Reset_carte(int16_t flags, uint16_t /*reserved*/, uint16_t board_type,
                               uint16_t board) {
  VTL_TRACE_EXPORT(flags, board_type, board);
  // reset_carte takes the guard itself, after a possible enumeration, so board_call must not be
  // wrapped around it. The cast keeps the bits: flags of -1 becomes 0xFFFF, whose bit 0 skips the
  // enumeration.
  return drv::export_call(
      [&] { return drv::reset_carte(static_cast<uint16_t>(flags), board_type, board); });
}

VTL_EXPORT int16_t Get_devices(int16_t* count, char* path, int16_t* id, uint16_t board_type,
                               uint16_t board) {
  VTL_TRACE_EXPORT(count, path, id, board_type, board);
  if (!drv::all_set(count, path, id)) return drv::to_c(drv::kBadParameter);
  return drv::export_call([&] {
    return drv::board_call(board_type, board, [&](BoardContext& ctx) {
      // The slot's whole path field is copied, so path needs that much room whatever the text's
      // length. Path and count are filled even if reading the id's reply fails.
      return drv::devices_info(ctx, board, count, path, id);
    });
  });
}

VTL_EXPORT int16_t GetInfo_Reseau(int16_t* links, int16_t* speed, float* rate,
                                  uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(links, speed, rate, board_type, board);
  if (!drv::all_set(links, speed, rate)) return drv::to_c(drv::kBadParameter);
  return drv::export_call([&] {
    return drv::board_call(board_type, board, [&](BoardContext& ctx) {
      // Times up to 100 single conversions with the guard held, so the call is slow. 100
      // conversions in 0.05 s average 0.0005 s and give a rate of 2000; a failed conversion gives
      // 0.
      return drv::link_info(ctx, links, speed, rate);
    });
  });
}

VTL_EXPORT int16_t Stop_wdg(uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(board_type, board);
  return drv::export_call([&] {
    return drv::board_call(board_type, board, [&](BoardContext& ctx) {
      // Goes through write_command so that any acknowledgement is read and not left for the next
      // reply read.
      return drv::write_command(ctx, board, CommandBlock(drv::protocol::StopWatchdog::kNumber));
    });
  });
}

VTL_EXPORT int16_t Target_rev(uint8_t* revision, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(revision, board_type, board);
  if (revision == nullptr) return drv::to_c(drv::kBadParameter);
  return drv::export_call([&] {
    return drv::board_call(board_type, board, [&](BoardContext& ctx) {
      // Asks the board each time; the slot's stored revision, which the acknowledgement rule uses,
      // is not updated.
      return drv::firmware_revision_read(ctx, revision);
    });
  });
}

VTL_EXPORT int16_t Vtltool_rev(uint8_t* revision) {
  VTL_TRACE_EXPORT(revision);
  if (revision == nullptr) return drv::to_c(drv::kBadParameter);
  *revision = static_cast<uint8_t>(profile::kLibraryRevision);
  return drv::to_c(drv::kOk);
}

// ---------------------------------------------------------------- pipe maintenance
// C++ linkage on purpose: these six are known by their decorated names.

VTL_EXPORT_CXX int16_t USB_ResetPort(uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(board_type, board);
  return drv::export_call([&] {
    // Reopens the context that board_call has just checked: new endpoints and a new device handle
    // replace the old ones, and the acquisition state is prepared anew. The context object itself
    // stays, so board_call's reference remains valid.
    return drv::board_call(board_type, board,
                           [&](BoardContext&) { return drv::open_context(board); });
  });
}

VTL_EXPORT_CXX int16_t USB_ResetPipe(uint16_t pipe, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(pipe, board_type, board);
  return drv::export_call([&] {
    return drv::board_call(board_type, board, [&](BoardContext& ctx) -> Status {
      const drv::Endpoints eps = ctx.endpoints();
      usbkit::Endpoint* ep = pipe_endpoint(eps, pipe);
      // An unknown pipe, a missing endpoint and a failed reset all give the same status.
      return ep != nullptr && ep->reset_pipe() ? drv::kOk : drv::kVendorRequestIo;
    });
  });
}

VTL_EXPORT_CXX int16_t USB_AbortPipe(uint16_t pipe, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(pipe, board_type, board);
  return drv::export_call([&] {
    return drv::board_call(board_type, board, [&](BoardContext& ctx) -> Status {
      const drv::Endpoints eps = ctx.endpoints();
      usbkit::Endpoint* ep = pipe_endpoint(eps, pipe);
      return ep != nullptr && ep->abort_pipe() ? drv::kOk : drv::kVendorRequestIo;
    });
  });
}

VTL_EXPORT_CXX int16_t USB_GetUsbLastError(uint16_t pipe, uint32_t* usb_status, char* /*text*/,
                                           uint16_t /*board_type*/, uint16_t board) {
  VTL_TRACE_EXPORT(pipe, usb_status, board);
  // Without board_call nothing else would test the attach, hence unguarded_call.
  return drv::unguarded_call([&]() -> Status {
    BoardContext* ctx = drv::context(board);
    if (ctx == nullptr || !ctx->open()) return drv::kBadAddress;
    if (usb_status == nullptr) return drv::kBadParameter;
    *usb_status = 0;
    // The output is already 0 here, so pipe 3 returns kNoDevice with *usb_status cleared.
    if (pipe > 2) return drv::kNoDevice;
    // No guard here: the copy keeps the objects alive through a reopen.
    const drv::Endpoints eps = ctx->endpoints();
    usbkit::Endpoint* ep = pipe_endpoint(eps, pipe);
    // The pipe number is valid by now; null means the set has no such endpoint, as when the
    // context was closed after the open test.
    if (ep == nullptr) return drv::kNotInitialised;
    *usb_status = ep->usb_status();
    return drv::kOk;
  });
}

VTL_EXPORT_CXX int16_t USB_ResetIo(uint16_t param, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(param, board_type, board);
  return drv::export_call([&] {
    return drv::board_call(board_type, board,
                           [&](BoardContext&) { return drv::io_reset(param, board); });
  });
}

VTL_EXPORT_CXX int16_t Read_eeprom(uint16_t* /*value*/, uint8_t /*a*/, uint16_t /*b*/,
                                   uint16_t /*c*/) {
  VTL_TRACE_EXPORT();
  return drv::to_c(drv::kNotImplemented);
}
