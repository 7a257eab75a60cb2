// The tables a driver library shares between all processes that load it:
// one shared section per library, named after it, laid out alike in every
// profile. The library alone writes them; `vantrel status` maps them to tell
// who holds which board without loading the library (a load would register
// the tool and enumerate). Not installed: the layout is no interface for
// applications and changes with the library.
#pragma once

#include <cstdint>

namespace vtl::shared {

inline constexpr int kMaxBoards = 128;
inline constexpr int kProcessEntries = 10;

// Where the tables keep a process, they keep its key (pid and start time),
// so a reused pid never passes for a dead process.
using ProcessKey = uint64_t;

struct BoardSlot {
  ProcessKey owner;          // 0 = none; written under the station semaphore
  uint32_t owner_lock_type;  // bit 0: claimed under the per-call lock
  uint32_t pad0;
  int64_t entry_handle[kProcessEntries];  // valid only in the entry's own process
  ProcessKey entry_key[kProcessEntries];  // 0 = empty entry
  uint8_t device_descriptor[18];
  uint8_t bulk_in_descriptor[7];
  uint8_t bulk_out_descriptor[7];
  uint8_t control_descriptor[7];
  uint8_t usb_address;
  char path[260];
  uint8_t firmware_revision;
  uint8_t reserved[10];
  uint8_t output_image[10];
  // 1 while the board's answer to an abort request may wait unread in its
  // IN pipe: the next command, of any process, clears the pipe first; 2 when
  // an owner died (maybe in a scan): that command first sends the abort
  // request too.
  uint8_t in_unread;
};

struct SharedState {
  uint8_t initialised;
  uint8_t pad0[7];
  ProcessKey lock_holder;
  int32_t generation;
  int32_t board_count;
  int32_t attach_count;
  char lock_name[56];
  uint8_t pad1[4];
  BoardSlot slots[kMaxBoards];
};

}  // namespace vtl::shared
