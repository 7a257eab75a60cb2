// The vantrel-sim daemon: one Simulator served over a control socket in the
// user's runtime folder, and the client side of that socket.
#pragma once

#include <string>
#include <vector>

#include <vantrel/sim.h>

namespace vsim::daemon {

// Serves until "shutdown" or SIGTERM/SIGINT. Once the boards are present,
// writes "ok\n" to `ready_fd` (when >= 0), or a one-line reason on failure.
// Returns the process exit status.
int run(const Options& o, const std::vector<BoardSpec>& boards, int ready_fd);

// One request to the daemon of `runtime_dir`: its status (0, 1, 2), with the
// output in *out; -1 when no daemon answers (or `runtime_dir` is empty).
int request(const std::string& runtime_dir, const std::vector<std::string>& args, std::string* out);

// The folder of `o`, else the user's runtime folder; empty when that is
// refused, with the reason in *why.
std::string runtime_dir_of(const Options& o, std::string* why = nullptr);

}  // namespace vsim::daemon
