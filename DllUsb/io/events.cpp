// Event registry: per board number of this process, so that it outlives the
// board context's device (closed on resynchronisation, reopened later) and
// ends only with the library.
#include <array>
#include <map>
#include <new>

#include "io.h"

namespace drv::io {
namespace {

struct Registration {
  int32_t event_type = 0;
  EventCallback callback = nullptr;
  uint64_t user_value = 0;
};

struct BoardEvents {
  // The board guard already serialises the calls of one board; the mutex
  // only keeps the map sound if a caller ever raises without it. It is never
  // held while a callback runs, so a callback may register freely.
  vplat::Mutex lock;
  std::map<int32_t, Registration> registry VTL_GUARDED_BY(lock);
};

std::array<BoardEvents, kMaxBoards>& boards() {
  static std::array<BoardEvents, kMaxBoards> all;
  return all;
}

}  // namespace

Status event_set(uint16_t board, int32_t event_type, EventCallback callback, uint64_t user_value) {
  if (board >= kMaxBoards) return kOk;
  BoardEvents& b = boards()[board];
  vplat::MutexLock hold(b.lock);
  if (callback == nullptr) {
    b.registry.erase(event_type);
    return kOk;
  }
  try {
    Registration& r = b.registry[event_type];
    r.event_type = event_type;
    r.callback = callback;
    r.user_value = user_value;
  } catch (const std::bad_alloc&) {
    return kAllocFailed;
  }
  return kOk;
}

bool event_get(uint16_t board, int32_t event_type, EventCallback* callback, uint64_t* user_value) {
  *callback = nullptr;
  *user_value = 0;
  if (board >= kMaxBoards) return false;
  BoardEvents& b = boards()[board];
  vplat::MutexLock hold(b.lock);
  auto it = b.registry.find(event_type);
  if (it == b.registry.end()) return false;
  *callback = it->second.callback;
  *user_value = it->second.user_value;
  return true;
}

void raise_event(uint16_t board, int32_t event_type, uint64_t* args) {
  if (board >= kMaxBoards) return;
  Registration r;
  {
    BoardEvents& b = boards()[board];
    vplat::MutexLock hold(b.lock);
    auto it = b.registry.find(event_type);
    if (it == b.registry.end()) it = b.registry.find(kCatchAllEvent);
    if (it == b.registry.end()) return;
    r = it->second;
  }
  r.callback(event_type, profile::kEventBoardType, board, r.user_value, args);
}

void raise_trigger_event(uint16_t board, uint32_t outcome) {
  uint64_t args[1] = {outcome};
  raise_event(board, kTriggerEvent, args);
}

}  // namespace drv::io
