// The C++ side of the Python benchmark (python_bench.py runs both in one
// session against one simulated board): a blocking scan and a background
// stream through the client layer, as the Python module makes them.
//   client_bench SCAN_SAMPLES STREAM_SAMPLES CHANNELS
// Prints "scan <samples/s>" and "stream <samples/s>"; the board must be
// unpaced (vantrel-sim ctl unpaced ID on).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/client.h>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: client_bench SCAN_SAMPLES STREAM_SAMPLES CHANNELS\n");
    return 2;
  }
  const uint64_t scan_samples = std::strtoull(argv[1], nullptr, 10);
  const uint64_t stream_samples = std::strtoull(argv[2], nullptr, 10);
  const auto ch = static_cast<vclient::u16>(std::atoi(argv[3]));
  try {
    vclient::set_lock_per_call(true);  // as the Python module runs
    vclient::Board board("tavix", 0);
    const vclient::ChannelRange range{0, ch};
    const std::array<vclient::u16, 16> gains{};
    const uint32_t rate = 250000 / ch;

    // This process is new each round, the Python one is not: warm the
    // driver (board context, transfer storage) first.
    {
      std::vector<float> warm(4096 * size_t(ch));
      vclient::throw_on_error(board.scan(range, gains, rate, 4096, warm.data(), {}), "Ainfscan");
      vclient::Stream s(board, range, gains, rate, 4096);
      while (!s.ended()) s.read(warm.data(), 4096, 100);
    }

    const auto scans = static_cast<uint32_t>(scan_samples / ch);
    // Allocated inside the timing and uninitialised, as Board.scan makes its array.
    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<float[]> data(new float[size_t(scans) * ch]);
    vclient::throw_on_error(board.scan(range, gains, rate, scans, data.get(), {}), "Ainfscan");
    std::printf("scan %.0f\n", double(scans) * ch / seconds_since(t0));

    // Portions of about a million samples into a fresh array each, as the
    // Python iterator hands them out.
    const uint64_t portion = (1u << 20) / ch;
    t0 = std::chrono::steady_clock::now();
    vclient::Stream stream(board, range, gains, rate, stream_samples / ch);
    uint64_t got = 0;
    while (!stream.ended()) {
      std::unique_ptr<float[]> chunk(new float[portion * ch]);  // uninitialised, as np.empty
      got += stream.read(chunk.get(), portion, 100);
    }
    std::printf("stream %.0f\n", double(got) * ch / seconds_since(t0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
