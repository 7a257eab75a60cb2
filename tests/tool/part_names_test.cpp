// The names a split run gives its parts.
#include <gtest/gtest.h>

#include <string>

#include "parts.h"

namespace {

TEST(PartNames, TheNumberGoesBeforeTheLastExtensionOfTheFileName) {
  struct Case {
    const char* output;
    uint64_t part;
    const char* name;
  } cases[] = {
      {"run.csv", 1, "run-0001.csv"},
      {"/data/run.h5", 12, "/data/run-0012.h5"},
      {"run", 3, "run-0003"},
      {"run.tar.gz", 1, "run.tar-0001.gz"},
      {"dir.d/run", 1, "dir.d/run-0001"},  // a dot of the folder is no extension
      {".hidden", 2, ".hidden-0002"},      // nor a leading one
      {"d/.run.raw", 2, "d/.run-0002.raw"},
      {"run.csv", 10000, "run-10000.csv"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool::part_name(c.output, c.part), c.name) << c.output << " " << c.part;
}

}  // namespace
