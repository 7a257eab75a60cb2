#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "vantrel/platform/platform.h"

namespace vplat_impl {

std::string encode_component(std::string_view raw) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace vplat_impl

namespace vplat {
namespace {

// An existing folder is only used when it is ours, a real folder and closed
// to others; a folder planted by someone else makes the call fail.
bool ensure_private_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool usable_xdg_dir(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// Object names longer than this are shortened with a hash of the whole name
// so that the file name stays within NAME_MAX with its suffix.
constexpr size_t kMaxObjectName = 200;

std::string shorten(const std::string& name) {
  if (name.size() <= kMaxObjectName) return name;
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char tail[24];
  std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
  return name.substr(0, kMaxObjectName - 17) + tail;
}

}  // namespace

std::string name_space() {
  const char* ns = std::getenv("VANTREL_NAMESPACE");
  return ns ? std::string(ns) : std::string();
}

std::string runtime_dir() {
  std::string ns = vplat_impl::encode_component(name_space());
  std::string suffix = ns.empty() ? std::string() : "-" + ns;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string dir;
  if (usable_xdg_dir(xdg)) {
    dir = std::string(xdg) + "/" + shorten("vantrel" + suffix);
  } else {
    dir = "/tmp/" + shorten("vantrel-" + std::to_string(geteuid()) + suffix);
  }
  return ensure_private_dir(dir) ? dir : std::string();
}

std::string object_name(std::string_view base) {
  // '+' never comes out of the encoding, so it separates namespace and base
  // without ambiguity.
  std::string ns = vplat_impl::encode_component(name_space());
  std::string name = "vantrel-" + std::to_string(geteuid());
  if (!ns.empty()) name += "-" + ns;
  name += "+";
  name += vplat_impl::encode_component(base);
  return shorten(name);
}

}  // namespace vplat
