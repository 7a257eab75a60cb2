// A second local user, for tests of what another user can and cannot do to
// ours. Only root can make one and become it; other runs skip such tests.
#pragma once

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vtest {

struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// The user "vantrel-probe", created with useradd on first use. Empty, with
// the reason for the skip in *why, when not running as root.
inline std::optional<OtherUser> other_user(std::string* why) {
  const char* name = "vantrel-probe";
  if (::geteuid() != 0) {
    *why = "needs root to create a second user (vantrel-probe) and run as it";
    return std::nullopt;
  }
  // Tests running in parallel may all try at once: useradd then finds the
  // user made (status 9) or the password file locked (10); look again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (passwd* pw = ::getpwnam(name)) return OtherUser{pw->pw_uid, pw->pw_gid, name};
    // Its status says nothing the look-up below does not.
    [[maybe_unused]] int rc = std::system(
        "useradd --system --no-create-home --shell /usr/sbin/nologin vantrel-probe "
        ">/dev/null 2>&1");
    if (::getpwnam(name) == nullptr) ::usleep(50000);
  }
  *why = "useradd could not create the user vantrel-probe";
  return std::nullopt;
}

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `command` with sh as that user, without our groups; its exit status.
inline int run_as(const OtherUser& u, const std::string& command) {
  std::string cmd = "setpriv --reuid=" + std::to_string(u.uid) +
                    " --regid=" + std::to_string(u.gid) + " --clear-groups sh -c " +
                    shell_quote(command);
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace vtest
