// Reserved address space: memory only behind what is committed, given back
// by decommit, the bounds refused.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "vantrel/platform/platform.h"

namespace plattest {
namespace {

// Pages of [p, p + n) that have memory behind them now: resident ones on
// Linux, committed ones on Windows (where an uncommitted page cannot even
// be read).
size_t resident_pages(const uint8_t* p, size_t n) {
  const size_t page = vplat::page_size();
  size_t in = 0;
#ifdef _WIN32
  for (const uint8_t* at = p; at < p + n;) {
    MEMORY_BASIC_INFORMATION mi{};
    if (VirtualQuery(at, &mi, sizeof mi) == 0) return SIZE_MAX;
    const uint8_t* end = static_cast<const uint8_t*>(mi.BaseAddress) + mi.RegionSize;
    if (end > p + n) end = p + n;
    if (mi.State == MEM_COMMIT) in += static_cast<size_t>(end - at + page - 1) / page;
    at = end;
  }
#else
  std::vector<unsigned char> v((n + page - 1) / page);
  if (mincore(const_cast<uint8_t*>(p), n, v.data()) != 0) return SIZE_MAX;
  for (unsigned char c : v) in += c & 1;
#endif
  return in;
}

TEST(Reservation, OnlyCommittedPagesHoldMemoryAndDecommitGivesThemBack) {
  const size_t page = vplat::page_size();
  constexpr size_t kSize = size_t{4} << 30;  // the largest ring's address space
  auto r = vplat::reserve_memory(kSize);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), kSize);
  uint8_t* const p = r->data();
  EXPECT_EQ(resident_pages(p, kSize), 0u);

  // A range that starts and ends inside pages commits both.
  ASSERT_TRUE(r->commit(page + 10, 3 * page));
  EXPECT_EQ(resident_pages(p, 8 * page), 4u);
  std::memset(p + page + 10, 0xA5, 3 * page);

  // Only whole pages go back: the partly covered ones keep their bytes.
  r->decommit(page + 10, 3 * page);
  EXPECT_EQ(resident_pages(p, 8 * page), 2u);
  EXPECT_EQ(p[page + 10], 0xA5);
  EXPECT_EQ(p[4 * page + 9], 0xA5);
  ASSERT_TRUE(r->commit(2 * page, 2 * page));
  EXPECT_EQ(p[2 * page], 0) << "a page given back reads as zeros";
  EXPECT_EQ(p[4 * page - 1], 0);

  // Far into the reservation, and all of it back at once.
  ASSERT_TRUE(r->commit(kSize - 1, 1));
  p[kSize - 1] = 7;
  r->decommit(0, kSize);
  EXPECT_EQ(resident_pages(p, kSize), 0u);
}

TEST(Reservation, ARangeReachingTheEndTakesThePartialLastPage) {
  const size_t page = vplat::page_size();
  const size_t size = 3 * page + 100;
  auto r = vplat::reserve_memory(size);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->commit(0, size));
  EXPECT_EQ(resident_pages(r->data(), size), 4u);
  r->decommit(3 * page, 100);
  EXPECT_EQ(resident_pages(r->data(), size), 3u);
}

TEST(Reservation, RangesOutsideAndEmptySizesAreRefused) {
  EXPECT_FALSE(vplat::reserve_memory(0));
  EXPECT_FALSE(vplat::reserve_memory(SIZE_MAX));
  auto r = vplat::reserve_memory(8192);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->commit(8000, 200));
  EXPECT_FALSE(r->commit(SIZE_MAX, 2));
  EXPECT_TRUE(r->commit(8192, 0));
  r->decommit(4096, SIZE_MAX);  // refused, nothing happens
}

}  // namespace
}  // namespace plattest
