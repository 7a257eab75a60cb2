// What every test that meets a simulator or a driver library sets up first.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <vantrel/platform/platform.h>

namespace vtest {

// Sets namespace `ns` for this process (and the helpers it starts) and
// removes it when the process exits: its runtime folder, with the named
// objects, boards and simulator state in it, so that test runs leave
// nothing behind. Helpers and forked children that inherit it do not
// remove it.
inline void use_namespace(const std::string& ns) {
  vplat::remove_namespace_at_exit(ns);
  ::setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
}

// A namespace of this process and call: parallel tests, and the tests of one
// process whose libraries stay loaded with their shared state, never meet.
// Set it before anything reads it (simulator, platform, kit, driver); helper
// processes inherit it. Short: board sockets live in a folder named after it
// and a Unix socket path has at most 107 bytes.
inline std::string fresh_namespace(const char* prefix) {
  static int n = 0;
  std::string ns = std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(n++);
  use_namespace(ns);
  return ns;
}

#ifdef VANTREL_DRIVER_DIR
// The built driver library of `profile` ("tavix").
inline std::string driver_path(const std::string& profile) {
  return std::string(VANTREL_DRIVER_DIR) + "/lib" + profile + ".so";
}
#endif

}  // namespace vtest
