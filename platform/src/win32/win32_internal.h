// Helpers of the Win32 platform's source files; never part of the API.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "../internal.h"

namespace vplat_impl {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// "<what>: <the system's message> (<code>)".
std::string system_error(std::string_view what, DWORD code);

// The process user's SID as text ("S-1-5-21-..."); empty when unknown.
const std::string& user_sid();

// Kernel name of the named object `name` of kind `kind` ("sem", "sec"):
// in the session's namespace, private to the user and the namespace.
std::wstring kernel_name(std::string_view name, std::string_view kind);

// Security attributes that give an object (or a folder and what is made in
// it, with `inherit`) to the process user alone.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool inherit = false);
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return sd_ != nullptr ? &sa_ : nullptr; }
  PSECURITY_DESCRIPTOR descriptor() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

// VANTREL_FAULT's test at a call to the system: true, with the error the
// system gives when it runs out there, when this call is to fail.
inline bool fault(vplat::FaultCall c, DWORD error) {
  if (!vplat::fault_now(c)) return false;
  SetLastError(error);
  return true;
}
// Named objects are opened where a POSIX system opens their files, views
// mapped where it maps them.
inline bool open_fault() { return fault(vplat::FaultCall::Open, ERROR_TOO_MANY_OPEN_FILES); }
inline bool map_fault() { return fault(vplat::FaultCall::Mmap, ERROR_NOT_ENOUGH_MEMORY); }

// Creation time of a process (its handle), folded to 32 bits and never 0.
uint32_t start_stamp(HANDLE process);

}  // namespace vplat_impl
