// The simulator's control text: a request line as the daemon receives it,
// run on a real in-process simulator; the outputs of "list" and "log" must
// parse back as connect_daemon() reads them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/sim.h>

#include "control_text.h"
#include "fuzz_input.h"

namespace {

const std::filesystem::path& folder() {
  static const auto dir =
      std::filesystem::temp_directory_path() / ("vantrel-fuzz-ctl-" + std::to_string(::getpid()));
  return dir;
}

vsim::Simulator& simulator() {
  static std::unique_ptr<vsim::Simulator> sim = [] {
    std::filesystem::create_directories(folder());
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
    // Registered before the simulator exists, so it runs after it has stopped.
    std::atexit([] { std::filesystem::remove_all(folder()); });
    vsim::Options o;
    o.runtime_dir = folder().string();
    auto s = vsim::Simulator::start(o);
    if (!s) std::abort();
    return s;
  }();
  return *sim;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string line = in.rest();
  vsim::Simulator& sim = simulator();
  std::vector<std::string> args = vsim::ctl::decode_request(line);
  // Keep the board count small: every board is a socket and a memory file.
  if (!args.empty() && args[0] == "add" && sim.list().size() >= 4) return 0;
  std::string out;
  const int rc = vsim::ctl::execute(sim, args, out);
  if (rc < 0 || rc > 2) std::abort();
  // A request is one line: its words must come back as they went, except a
  // lone empty word, which is the empty request.
  if (args != std::vector<std::string>{""} &&
      vsim::ctl::decode_request(vsim::ctl::encode_request(args)) != args)
    std::abort();
  std::vector<vsim::BoardInfo> boards;
  std::vector<vsim::LogEntry> log;
  const bool help = out == vsim::ctl::help();
  if (rc == 0 && !help && !args.empty() && args[0] == "list" &&
      !vsim::ctl::parse_list(out, &boards))
    std::abort();
  if (rc == 0 && !help && !args.empty() && args[0] == "log" && !vsim::ctl::parse_log(out, &log))
    std::abort();
  // The parsers see outside text too.
  vsim::ctl::parse_list(line, &boards);
  vsim::ctl::parse_log(line, &log);
  vsim::Profile p;
  int count = 0;
  vsim::ctl::parse_board_arg(line, &p, &count);
  return 0;
}
