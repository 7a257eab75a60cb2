// What every test that meets a simulator or a driver library sets up first.
#pragma once

#include <cstdlib>
#include <string>

#ifdef _WIN32
// winsock2.h first: it refuses to follow windows.h.
#include <winsock2.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <vantrel/platform/platform.h>

namespace vtest {

// Sets or removes a variable of this process's environment (the libraries
// it loads read it with getenv; the helpers it starts inherit it).
inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}
inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes it
#else
  ::unsetenv(name);
#endif
}

// Sets namespace `ns` for this process (and the helpers it starts) and
// removes it when the process exits: its runtime folder, with the named
// objects, boards and simulator state in it, so that test runs leave
// nothing behind. Helpers and forked children that inherit it do not
// remove it.
inline void use_namespace(const std::string& ns) {
  vplat::remove_namespace_at_exit(ns);
  set_env("VANTREL_NAMESPACE", ns);
}

// A namespace of this process and call: parallel tests, and the tests of one
// process whose libraries stay loaded with their shared state, never meet.
// Set it before anything reads it (simulator, platform, kit, driver); helper
// processes inherit it. Short: board sockets live in a folder named after it
// and a Unix socket path has at most 107 bytes.
inline std::string own_namespace(const char* prefix) {
  static int n = 0;
  std::string ns =
      std::string(prefix) + std::to_string(vplat::current_pid()) + "-" + std::to_string(n++);
  use_namespace(ns);
  return ns;
}

#ifdef _WIN32
// Under Wine the boards come from one Linux simulator that CTest starts for
// the namespace in VANTREL_NAMESPACE: the tests keep it (they run one at a
// time) and leave its folder to the simulator. Tests that meet no simulator
// take own_namespace().
inline std::string fresh_namespace(const char*) {
  const char* ns = std::getenv("VANTREL_NAMESPACE");
  return ns != nullptr ? ns : "";
}
#else
inline std::string fresh_namespace(const char* prefix) { return own_namespace(prefix); }
#endif

#ifdef VANTREL_DRIVER_DIR
// The built driver library of `profile` ("tavix").
inline std::string driver_path(const std::string& profile) {
#ifdef _WIN32
  return std::string(VANTREL_DRIVER_DIR) + "/" + profile + ".dll";
#else
  return std::string(VANTREL_DRIVER_DIR) + "/lib" + profile + ".so";
#endif
}
#endif

}  // namespace vtest
