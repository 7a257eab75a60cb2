// Object names, the namespace and the last error: the same on every system.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal.h"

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

namespace {
thread_local std::string t_last_error;

// Object names longer than this are shortened with a hash of the whole name
// so that the file name stays within NAME_MAX with its suffix.
constexpr size_t kMaxObjectName = 200;
}  // namespace

void set_error(std::string why) { t_last_error = std::move(why); }
void clear_error() { t_last_error.clear(); }

bool answer(const std::string& no, std::string* why) {
  if (why) *why = no;
  t_last_error = no;
  return no.empty();
}

std::string shorten(const std::string& name) {
  if (name.size() <= kMaxObjectName) return name;
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char tail[24];
  std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
  return name.substr(0, kMaxObjectName - 17) + tail;
}

}  // namespace vplat_impl

namespace vplat {

std::string name_space() {
  const char* ns = std::getenv("VANTREL_NAMESPACE");
  return ns ? std::string(ns) : std::string();
}

std::string object_name(std::string_view base) {
  return vplat_impl::shorten(vplat_impl::encode_component(base));
}

std::string last_error() { return vplat_impl::t_last_error; }
void set_last_error(std::string why) { vplat_impl::set_error(std::move(why)); }

bool first_time_in_process(std::string_view what) {
  // Never destroyed: a library may still warn while the process exits.
  static auto* mu = new std::mutex;
  static auto* seen = new std::set<std::string, std::less<>>;
  std::lock_guard<std::mutex> g(*mu);
  if (seen->find(what) != seen->end()) return false;
  seen->emplace(what);
  return true;
}

}  // namespace vplat
