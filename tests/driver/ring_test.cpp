// The sample ring on its own: every byte comes out as it went in, across
// wraps and page boundaries, and the memory of what was read goes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "acq/ring.h"
#include "resources.h"

namespace drv {
void PrintTo(Status s, std::ostream* os) { *os << to_c(s); }
}  // namespace drv

namespace {

using drv::SampleRing;

// Bytes numbered by their position in the stream, so that a byte lost,
// repeated or zeroed by a page given back too early shows where it happened.
uint8_t byte_at(uint64_t pos) { return static_cast<uint8_t>(pos * 7 + (pos >> 13)); }

struct Stream {
  uint64_t in = 0, out = 0;
  std::vector<uint8_t> chunk, got;

  void put(SampleRing& r, uint32_t len) {
    chunk.resize(len);
    for (uint32_t i = 0; i < len; ++i) chunk[i] = byte_at(in + i);
    ASSERT_EQ(r.put(chunk.data(), len), drv::kOk) << "at " << in;
    in += len;
  }
  void take(SampleRing& r, uint32_t max) {
    got.assign(max, 0);
    const uint32_t n = r.take(got.data(), max);
    ASSERT_EQ(n, std::min<uint64_t>(max & ~1u, (in - out) & ~uint64_t{1}));
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], byte_at(out + i)) << "at " << out + i;
    out += n;
  }
};

// Sizes around the thresholds, and not a whole number of pages, so that
// the wrap falls inside a page; reads smaller, equal and larger than the
// transfers, and odd.
struct RingCase {
  const char* name;
  uint32_t size;
  uint32_t take;
  uint32_t backlog;  // bytes left waiting between reads
};
const RingCase kRings[] = {
    {"small, resident", 16000, 3000, 6000},
    {"resident limit", SampleRing::kAlwaysResident, 4096, 100000},
    {"over the limit, odd size", SampleRing::kAlwaysResident + 6, 2047, 300000},
    {"large, reads of a transfer", 5u << 20, 2048, 1u << 20},
    {"large, big reads", (5u << 20) + 2, 300001, 4u << 20},
    {"small, emptied by every read", 16000, 8192, 4096},
    {"large, emptied by every read", 5u << 20, 3u << 20, 1536u << 10},
};

TEST(SampleRing, EveryByteComesOutInOrderAcrossWraps) {
  for (const RingCase& c : kRings) {
    SCOPED_TRACE(c.name);
    SampleRing r;
    ASSERT_TRUE(r.set_up(c.size));
    Stream s;
    // Five laps of the ring, the writer keeping `backlog` bytes ahead.
    while (s.in < 5ull * c.size) {
      while (s.in - s.out + 2048 <= std::min(c.backlog + 2048u, c.size)) s.put(r, 2048);
      s.take(r, c.take);
      if (HasFatalFailure()) return;
    }
    while (s.out < s.in) {
      s.take(r, c.take);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(r.count(), 0u);
  }
}

TEST(SampleRing, RefusesWhatDoesNotFitWhole) {
  SampleRing r;
  ASSERT_TRUE(r.set_up(5000));
  Stream s;
  s.put(r, 2048);
  s.put(r, 2048);
  std::vector<uint8_t> b(2048, 1);
  EXPECT_EQ(r.put(b.data(), 2048), drv::kDataLost);
  EXPECT_EQ(r.count(), 4096u);
  s.put(r, 904);  // exactly the free space
  EXPECT_EQ(r.count(), 5000u);
  s.take(r, 5000);
}

// 256 MiB through the largest ring, read as it comes: the process grows by
// the margin, not by what passed. Reset gives back what a read left.
TEST(SampleRing, MemoryFollowsWhatWaitsNotWhatPassed) {
  if (!vtest::kResidentMemoryTells) GTEST_SKIP() << "resident memory is the sanitizer's";
  SampleRing r;
  ASSERT_TRUE(r.set_up(0xFFFFFFFEu));
  Stream s;
  const long before = vtest::resident_kib();
  long peak = 0;
  while (s.in < (256u << 20)) {
    for (int i = 0; i < 64; ++i) s.put(r, 2048);
    s.take(r, 64 * 2048 - 2);
    peak = std::max(peak, vtest::resident_kib() - before);
    if (HasFatalFailure()) return;
  }
  EXPECT_LE(peak, 1024) << "KiB above the start, with 128 KiB waiting at most";
  // 16 MiB waiting: they hold memory until read or reset.
  for (int i = 0; i < 8192; ++i) s.put(r, 2048);
  EXPECT_GE(vtest::resident_kib() - before, 16 * 1024);
  r.reset();
  EXPECT_LE(vtest::resident_kib() - before, 1024);
}

}  // namespace
