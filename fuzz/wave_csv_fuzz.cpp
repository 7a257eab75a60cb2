// The tool's waveform reader on any file content.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("wave.csv", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  std::vector<float> table;
  int columns = 0;
  std::string why;
  const bool ok =
      tool::read_wave_csv("/proc/self/fd/" + std::to_string(fd), &table, &columns, &why);
  // A table it accepts is whole rows; a refusal always says why.
  if (ok && (columns <= 0 || table.empty() || table.size() % static_cast<size_t>(columns) != 0))
    std::abort();
  if (!ok && why.empty()) std::abort();
  return 0;
}
