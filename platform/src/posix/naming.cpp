#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_internal.h"
#include "vantrel/platform/platform.h"

namespace vplat_impl {

std::string user_text(uid_t uid) {
  std::string s = "user " + std::to_string(uid);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    s += std::string(" (") + found->pw_name + ")";
  return s;
}

}  // namespace vplat_impl

namespace vplat {
namespace {

using vplat_impl::shorten;
using vplat_impl::user_text;

// The folder must be ours, a real folder (a link could lead anywhere) and
// closed to others, or someone else could have planted names in it. One we
// have just made only gets its mode put right (the umask may have cut it).
std::string refusal(const std::string& path, bool created) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return "cannot use the folder " + path + ": " + std::strerror(errno);
  const std::string fix = "; remove it (as its owner or root: rm -r " + path +
                          "), or use another VANTREL_NAMESPACE or a private XDG_RUNTIME_DIR";
  if (S_ISLNK(st.st_mode))
    return "the folder " + path + " is a symbolic link owned by " + user_text(st.st_uid) +
           ", not a folder" + fix;
  if (!S_ISDIR(st.st_mode))
    return "the folder " + path + " is not a folder (owned by " + user_text(st.st_uid) + ")" + fix;
  if (st.st_uid != geteuid())
    return "the folder " + path + " belongs to " + user_text(st.st_uid) + ", not to you (" +
           user_text(geteuid()) + ")" + fix;
  if ((st.st_mode & 0777) != 0700) {
    if (created && chmod(path.c_str(), 0700) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the folder " + path + " has mode " + mode +
           " (others could have planted names in it), not 0700" + fix;
  }
  return {};
}

bool usable_xdg_dir(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// Where the runtime folder of namespace `ns` is, made or not.
std::string runtime_path(std::string_view ns_raw) {
  std::string ns = vplat_impl::encode_component(ns_raw);
  std::string suffix = ns.empty() ? std::string() : "-" + ns;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (usable_xdg_dir(xdg)) return std::string(xdg) + "/" + shorten("vantrel" + suffix);
  return "/tmp/" + shorten("vantrel-" + std::to_string(geteuid()) + suffix);
}

}  // namespace

bool make_private_folder(const std::string& path, std::string* why) {
  bool created = mkdir(path.c_str(), 0700) == 0;
  std::string no;
  if (!created && errno != EEXIST)
    no = "cannot create the folder " + path + ": " + std::strerror(errno);
  else
    no = refusal(path, created);
  return vplat_impl::answer(no, why);
}

std::string runtime_dir(std::string* why) {
  std::string dir = runtime_path(name_space());
  return make_private_folder(dir, why) ? dir : std::string();
}

namespace {
bool remove_runtime_folder(const std::string& dir, std::string* why) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return true;
  // Any mode will do: what matters is that the folder is ours and no link.
  std::string no = S_ISDIR(st.st_mode) && st.st_uid == geteuid() ? "" : refusal(dir, false);
  if (no.empty()) {
    // remove_all never follows a link inside: what it removes is in the folder.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) no = "cannot remove " + dir + ": " + ec.message();
  }
  if (why) *why = no;
  return no.empty();
}
}  // namespace

bool remove_namespace(std::string_view ns, std::string* why) {
  return remove_runtime_folder(runtime_path(ns), why);
}

namespace {
struct ExitRemovals {
  std::mutex mu;
  pid_t owner = 0;
  std::vector<std::string> folders;
};
ExitRemovals& exit_removals() {
  static auto* r = new ExitRemovals;  // never destroyed: used by the destructor below
  return *r;
}

// The platform library is finalised after every library that depends on
// it, so the drivers' own detach (which may still open named objects) has
// run by now.
__attribute__((destructor)) void remove_namespaces_at_exit() {
  ExitRemovals& r = exit_removals();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.owner != getpid()) return;  // a forked child ending is not the process ending
  for (const std::string& dir : r.folders) remove_runtime_folder(dir, nullptr);
  r.folders.clear();
}
}  // namespace

void remove_namespace_at_exit(std::string_view ns) {
  ExitRemovals& r = exit_removals();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.owner != getpid()) {
    r.owner = getpid();
    r.folders.clear();
  }
  // Where it is now: the environment may change before the end.
  r.folders.push_back(runtime_path(ns));
}

}  // namespace vplat
