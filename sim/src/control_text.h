// The text form of the control operations: what `vantrel-sim ctl ...` sends
// to the daemon and what connect_daemon() speaks. One interpreter serves both.
#pragma once

#include <string>
#include <vector>

#include <vantrel/sim.h>

namespace vsim::ctl {

// Runs one command (the words after "ctl") on `c`. Output goes to `out`
// (one line per item, or a message). Returns 0 done, 1 refused, 2 usage.
int execute(Control& c, const std::vector<std::string>& args, std::string& out);
std::string help();

// Parsers for the outputs of "list" and "log" (connect_daemon's side).
bool parse_list(const std::string& text, std::vector<BoardInfo>* out);
bool parse_log(const std::string& text, std::vector<LogEntry>* out);

// "tavix" or "tavix:3": profile and count.
bool parse_board_arg(const std::string& s, Profile* p, int* count);
// Why parse_board_arg refused `s`.
std::string board_arg_error(const std::string& s);

// Request framing on the control socket: words joined by \x1f, one line;
// reply: status line, then the output.
std::string encode_request(const std::vector<std::string>& args);
std::vector<std::string> decode_request(const std::string& line);

// Control socket and lock file of the daemon in a runtime folder.
std::string control_socket_path(const std::string& runtime_dir);
std::string lock_path(const std::string& runtime_dir);

}  // namespace vsim::ctl
