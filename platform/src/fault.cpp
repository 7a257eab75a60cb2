// VANTREL_FAULT: the Nth call of a kind fails. Parsed once; a process
// without the variable only ever reads the null plan.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vantrel/platform/platform.h"

namespace vplat {
namespace {

constexpr int kMaxFaults = 16;

struct Plan {
  struct Entry {
    int kind = 0;
    uint64_t nth = 0;
  };
  Entry faults[kMaxFaults];
  int n = 0;
  std::atomic<uint64_t> calls[kFaultCallKinds] = {};
};

constexpr const char* kNames[kFaultCallKinds] = {"open",  "connect", "mmap", "ftruncate",
                                                 "fcntl", "send",    "recv", "alloc"};
// What the system answers when it runs out at that place.
constexpr int kErrnos[kFaultCallKinds] = {EMFILE, EMFILE, ENOMEM,     ENOSPC,
                                          ENOLCK, EPIPE,  ECONNRESET, ENOMEM};

int kind_of(const char* name, size_t len) {
  for (int k = 0; k < kFaultCallKinds; ++k)
    if (std::strlen(kNames[k]) == len && std::strncmp(kNames[k], name, len) == 0) return k;
  return -1;
}

// A text it cannot read arms nothing, and says so: a test that meant a
// fault sees the message (and counts of 0), as VANTREL_USB_BACKEND's do.
Plan* parse(const char* text) {
  static Plan plan;
  for (const char* p = text; *p != '\0';) {
    const char* colon = std::strchr(p, ':');
    const int kind = colon != nullptr ? kind_of(p, static_cast<size_t>(colon - p)) : -1;
    char* end = nullptr;
    const unsigned long long nth = kind >= 0 ? std::strtoull(colon + 1, &end, 10) : 0;
    if (kind < 0 || end == colon + 1 || (*end != ',' && *end != '\0') || plan.n == kMaxFaults) {
      std::fprintf(stderr,
                   "vantrel: VANTREL_FAULT=%s is not <call>:<N>[,...] (calls: open, connect, "
                   "mmap, ftruncate, fcntl, send, recv, alloc); no fault injected\n",
                   text);
      return nullptr;
    }
    plan.faults[plan.n++] = {kind, nth};
    p = *end == ',' ? end + 1 : end;
  }
  return &plan;
}

Plan* plan() {
  static Plan* const p = [] {
    const char* v = std::getenv("VANTREL_FAULT");
    Plan* planned = v != nullptr && *v != '\0' ? parse(v) : nullptr;
    g_fault_plan_state.store(planned != nullptr ? 2 : 1, std::memory_order_relaxed);
    return planned;
  }();
  return p;
}

}  // namespace

std::atomic<uint8_t> g_fault_plan_state{0};

bool fault_now_planned(FaultCall c) {
  Plan* p = plan();
  if (p == nullptr) return false;
  const int k = static_cast<int>(c);
  const uint64_t nth = p->calls[k].fetch_add(1, std::memory_order_relaxed) + 1;
  for (int i = 0; i < p->n; ++i) {
    if (p->faults[i].kind == k && p->faults[i].nth == nth) {
      errno = kErrnos[k];
      return true;
    }
  }
  return false;
}

uint64_t fault_count(FaultCall c) {
  Plan* p = plan();
  return p != nullptr ? p->calls[static_cast<int>(c)].load(std::memory_order_relaxed) : 0;
}

const char* fault_call_name(FaultCall c) { return kNames[static_cast<int>(c)]; }

}  // namespace vplat
