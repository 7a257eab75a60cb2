// Finding the boards, opening and closing the process's board contexts, the
// board reset, and the two information calls.
#include <algorithm>
#include <cstring>

#include "acq_hooks.h"
#include "state.h"

namespace drv {

BoardContext* context(uint16_t board) {
  Local* L = local();
  if (L == nullptr || board >= kMaxBoards) return nullptr;
  return L->contexts.get(board);
}

uint8_t firmware_revision(uint16_t board) {
  return board < kMaxBoards && shared() != nullptr ? slot(board).firmware_revision : 0;
}
uint8_t* output_image(uint16_t board) {
  return board < kMaxBoards && shared() != nullptr ? slot(board).output_image : nullptr;
}

// ---------------------------------------------------------------- enumeration
namespace {
// The acknowledgement rule reads the slot's revision from the first call on,
// not only after a reset. Read outside the library lock, each board under a
// one-step claim and this process's board semaphore: a board that someone
// owns or uses (this process included) is sent nothing and keeps the
// revision it has, as a command would end a scan its owner may be running.
void read_revision(uint16_t board, usbkit::Handle device) {
  Status status = kOk;
  SemaphoreHold in_use(board_semaphore(board, &status), 0);
  if (!in_use) return;
  // Lock type 1: the claim is given up when `claim` goes, whatever the
  // process's own type; none is made when anybody owns the board.
  StationClaim claim;
  if (claim.take_as(board, 1u) != kOk || !claim.claimed()) return;
  BoardSlot& s = slot(board);
  BoardContext probe;
  probe.board = board;
  probe.bulk_in = usbkit::make_bulk_endpoint(
      device, usbkit::EndpointDescriptor::from_bytes(s.bulk_in_descriptor));
  probe.control = usbkit::make_control_endpoint(
      device, usbkit::EndpointDescriptor::from_bytes(s.control_descriptor));
  if (!probe.bulk_in || !probe.control) return;
  probe.device = device;  // borrowed: the probe never closes it
  uint8_t revision = 0;
  s.firmware_revision = firmware_revision_read(probe, &revision) == kOk ? revision : 0;
}

// Lock held: the board is to be read once the lock is released.
void queue_revision_read(uint16_t board, usbkit::Handle device) {
  if (shared_ref(slot(board).owner).load() != 0) return;
  const usbkit::Handle own = usbkit::duplicate_handle(device);
  if (own == usbkit::kInvalidHandle) return;
  Local& L = *local();
  vplat::MutexLock hold(L.revisions_mutex);
  L.pending_revisions.emplace_back(board, own);
}
}  // namespace

void read_pending_revisions() {
  Local& L = *local();
  std::vector<std::pair<uint16_t, usbkit::Handle>> pending;
  {
    vplat::MutexLock hold(L.revisions_mutex);
    pending.swap(L.pending_revisions);
  }
  for (const auto& [board, device] : pending) {
    read_revision(board, device);
    usbkit::close_handle(device);
  }
}

Status enumerate_locked() {
  Local& L = *local();
  SharedState& sh = *L.shared;
  // Only the other processes resynchronise: this one takes part in its own
  // enumeration at once (its scans go on; each of its contexts is reopened
  // at its board's next acquire). Were it behind already, it stays behind.
  const int32_t before = shared_ref(sh.generation).fetch_add(1);
  int32_t in_step = before;
  L.generation.compare_exchange_strong(in_step, before + 1);

  for (int b = 0; b < sh.board_count; ++b) {
    BoardSlot& s = sh.slots[b];
    for (int e = 0; e < kProcessEntries; ++e) {
      s.entry_handle[e] = usbkit::kInvalidHandle;
      s.entry_key[e] = 0;
    }
  }
  // This process's own handles among them are closed, and with them those
  // an enumeration elsewhere replaced earlier.
  close_replaced_entries();

  auto dev = usbkit::create_device(profile::kDeviceGuid);
  const int n = std::clamp(dev->device_count(), 0, kMaxBoards);
  for (int i = 0; i < n; ++i) {
    BoardSlot& s = sh.slots[i];
    if (!dev->open(i)) return kNotInitialised;
    if (auto* in = dev->bulk_in()) in->set_transfer_size(kTransferSize);
    if (auto* out = dev->bulk_out()) out->set_transfer_size(kTransferSize);
    for (const auto& ep : dev->endpoints()) {
      if (ep.attributes != 2) continue;
      const auto bytes = ep.bytes();
      std::memcpy(ep.is_in() ? s.bulk_in_descriptor : s.bulk_out_descriptor, bytes.data(), 7);
    }
    const auto dd = dev->device_descriptor();
    std::memcpy(s.device_descriptor, dd.data(), dd.size());
    const auto eps = dev->endpoints();
    usbkit::EndpointDescriptor control{};
    if (dev->control() != nullptr)
      control = dev->control()->descriptor();
    else if (!eps.empty())
      control = eps[0];
    std::memcpy(s.control_descriptor, control.bytes().data(), 7);

    s.entry_key[0] = L.key;
    s.usb_address = dev->usb_address();
    const std::string path = dev->path();
    std::memset(s.path, 0, sizeof s.path);
    std::memcpy(s.path, path.data(), std::min(path.size(), sizeof s.path - 1));

    const usbkit::Handle h = usbkit::duplicate_handle(dev->handle());
    if (h == usbkit::kInvalidHandle) {
      s.entry_key[0] = 0;
      return kHandleProblem;
    }
    s.entry_handle[0] = h;
    keep_own_entry(static_cast<uint16_t>(i), h);
    queue_revision_read(static_cast<uint16_t>(i), h);
  }
  shared_ref(sh.board_count).store(n);
  return kOk;
}

Status enumerate() {
  if (local() == nullptr) return attach_status();
  Status s = kOk;
  {
    LibraryLock lock;
    if (lock.status() != kOk) return lock.status();
    s = enumerate_locked();
  }
  read_pending_revisions();
  return s;
}

// ---------------------------------------------------------------- board contexts
namespace {
// Lock held. A duplicate of a live entry's handle, forgetting dead entries
// on the way; invalid when no entry is left.
usbkit::Handle duplicate_live_entry(uint16_t board, bool* none_left)
    VTL_REQUIRES(library_lock_role) {
  BoardSlot& s = slot(board);
  *none_left = true;
  for (int e = 0; e < kProcessEntries; ++e) {
    if (s.entry_handle[e] == usbkit::kInvalidHandle) continue;
    const ProcessKey key = s.entry_key[e];
    if (!vplat::process_alive(key)) {
      release_boards(key);
      release_entries(key, false);
      continue;
    }
    *none_left = false;
    return handle_from_entry(key, s.entry_handle[e], s.path);
  }
  return usbkit::kInvalidHandle;
}

bool make_bulk(std::shared_ptr<usbkit::Endpoint>& ep, usbkit::Handle dev, const uint8_t* desc) {
  ep = usbkit::make_bulk_endpoint(dev, usbkit::EndpointDescriptor::from_bytes(desc));
  return ep && ep->reset_pipe();
}

void forget_station_semaphore(Local& L, uint16_t board) {
  vplat::MutexLock g(L.station_mutex);
  L.station_sem[board].reset();
}
}  // namespace

// Finding the entry and duplicating its handle run under the library lock,
// so another process's enumeration cannot rewrite the entry in between.
Status open_context(uint16_t board) {
  Local& L = *local();
  if (board >= kMaxBoards) return kWrongBoardType;
  usbkit::Handle h = usbkit::kInvalidHandle;
  int32_t count = 0;
  {
    LibraryLock lock;
    if (lock.status() != kOk) return lock.status();
    bool none_left = true;
    h = duplicate_live_entry(board, &none_left);
    if (none_left) {
      if (const Status s = enumerate_locked(); s != kOk) return s;
      h = duplicate_live_entry(board, &none_left);
      if (none_left) return kInternalBug;
    }
    count = shared_ref(L.shared->board_count).load();
  }
  read_pending_revisions();
  if (board >= count) {
    if (h != usbkit::kInvalidHandle) usbkit::close_handle(h);
    return kWrongBoardType;
  }

  BoardContext* ctx = L.contexts.get(board);
  if (ctx == nullptr) {
    auto made = std::make_unique<BoardContext>();
    made->board = board;
    ctx = L.contexts.install(board, std::move(made));
  }
  L.context_generation[board].store(L.generation.load());
  if (h == usbkit::kInvalidHandle) {
    close_context(board, false);
    return kHandleProblem;
  }

  // The new objects are made first and put in place at once: a call without
  // the guard sees the old set or the new one, never a gap.
  BoardSlot& s = slot(board);
  Endpoints next;
  next.control = usbkit::make_control_endpoint(
      h, usbkit::EndpointDescriptor::from_bytes(s.control_descriptor));
  if (!make_bulk(next.bulk_in, h, s.bulk_in_descriptor) ||
      !make_bulk(next.bulk_out, h, s.bulk_out_descriptor) || !next.control) {
    next = {};
    usbkit::close_handle(h);
    close_context(board, false);
    return kHandleProblem;
  }
  next.control->reset_pipe();
  Endpoints old = ctx->swap_endpoints(std::move(next));
  const usbkit::Handle old_device = ctx->device.exchange(h);
  old = {};  // freed here, or by the last call still using them
  if (old_device != usbkit::kInvalidHandle) usbkit::close_handle(old_device);
  forget_station_semaphore(L, board);
  acq_prepare(*ctx);
  return kOk;
}

void close_context(uint16_t board, bool destroy) {
  Local* L = local();
  if (L == nullptr || board >= kMaxBoards) return;
  BoardContext* ctx = L->contexts.get(board);
  if (ctx == nullptr) return;
  // Endpoint objects go before the handle they were made on.
  ctx->swap_endpoints({});
  const usbkit::Handle device = ctx->device.exchange(usbkit::kInvalidHandle);
  if (device != usbkit::kInvalidHandle) usbkit::close_handle(device);
  forget_station_semaphore(*L, board);
  if (destroy) L->contexts.destroy(board);
}

// ---------------------------------------------------------------- board reset
Status board_reset(uint16_t board, uint16_t flags) {
  BoardContext* ctx = context(board);
  if (ctx == nullptr || !ctx->open()) return kBadAddress;
  if ((flags & 1u) == 0) {
    Status s = enumerate();
    if (s != kOk) return s;
    // Board numbers now follow the new listing: the reset is for the board
    // found at this number, on a context opened from its new entry.
    if (board >= board_count()) return kBadBoardNumber;
    s = open_context(board);
    if (s != kOk) return s;
  }
  if (board < board_count()) {
    // The device this board number stands for, by the path recorded at the
    // enumeration: since then a board may have gone and the listing's index
    // `board` may be another process's board.
    auto dev = usbkit::create_device(profile::kDeviceGuid);
    const BoardSlot& s = slot(board);
    if (dev->open_path(std::string_view(s.path, strnlen(s.path, sizeof s.path)))) {
      dev->reset_port();
      dev->close();
    }
    if (ctx->bulk_in) ctx->bulk_in->reset_pipe();
    if (ctx->bulk_out) ctx->bulk_out->reset_pipe();
    if (ctx->control) ctx->control->reset_pipe();
  }
  (void)io_reset(0, board);  // the revision read below tells whether the board answers
  vplat::sleep_ms(100);
  uint8_t revision = 0;
  if (firmware_revision_read(*ctx, &revision) != kOk) return kIoProblem;
  BoardSlot& s = slot(board);
  s.firmware_revision = revision;
  std::memset(s.reserved, 0, sizeof s.reserved);
  std::memset(s.output_image, 0, sizeof s.output_image);
  return kOk;
}

Status reset_carte(uint16_t flags, uint16_t board_type, uint16_t board) {
  // With no board known at this number (all were away at the last
  // enumeration) the guard would refuse the call that could find it again:
  // an enumerating reset enumerates first.
  if ((flags & 1u) == 0 && board_type == profile::kBoardType && ensure_attached() == kOk &&
      board >= board_count()) {
    const Status s = enumerate();
    if (s != kOk) return s;
    flags |= 1u;
  }
  return board_call(board_type, board, [&](BoardContext&) { return board_reset(board, flags); });
}

Status devices_info(BoardContext& ctx, uint16_t board, int16_t* count, char* path, int16_t* id) {
  Status s = send_command(ctx, CommandBlock(protocol::ReadId::kNumber));
  if (s != kOk) return s;
  uint8_t reply[protocol::ReadId::kReply] = {};
  uint32_t len = sizeof reply;
  s = bulk_read(&ctx, reply, len, 1);
  if (s == kOk) *id = static_cast<int16_t>(le16(reply));
  std::memcpy(path, slot(board).path, sizeof slot(board).path);
  path[sizeof slot(board).path - 1] = 0;
  *count = static_cast<int16_t>(board_count());
  return s;
}

Status link_info(BoardContext& ctx, int16_t* links, int16_t* speed, float* rate) {
  *links = 1;
  const bool high_speed = ctx.bulk_in && ctx.bulk_in->descriptor().max_packet_size == 512;
  *speed = high_speed ? 2 : 1;
  int64_t frequency = 0, start = 0, end = 0;
  if (!vplat::perf_frequency(&frequency) || frequency <= 0 || !vplat::perf_counter(&start))
    return kTimerUnavailable;
  Status s = kOk;
  for (int i = 0; i < 100 && s == kOk; ++i) {
    const ValueReply r = single_conversion(&ctx, 0, 0, kModeMeasure);
    s = r.transfer != kOk ? r.transfer : r.board;
  }
  vplat::perf_counter(&end);
  const float t =
      static_cast<float>(static_cast<double>(end - start) / static_cast<double>(frequency)) /
      100.0f;
  *rate = (s != kOk || t == 0.0f) ? 0.0f : 1.0f / t;
  return s;
}

}  // namespace drv
