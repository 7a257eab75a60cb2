// The runtime folder under %LOCALAPPDATA% with an owner-only access list,
// and the kernel names of named objects, private to the user's session.

#include <filesystem>
#include <mutex>
#include <vector>

#include "win32_internal.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace vplat_impl {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::string system_error(std::string_view what, DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string msg = n > 0 && text != nullptr ? std::string(text, n) : std::string("error");
  if (text != nullptr) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.'))
    msg.pop_back();
  return std::string(what) + ": " + msg + " (" + std::to_string(code) + ")";
}

const std::string& user_sid() {
  static const std::string sid = [] {
    std::string out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<unsigned char> buf(len);
    char* text = nullptr;
    if (len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
    CloseHandle(token);
    return out;
  }();
  return sid;
}

OwnerOnly::OwnerOnly(bool inherit) {
  if (user_sid().empty()) return;
  // Protected (no access inherited from above), full access for the user alone.
  const std::string sddl =
      std::string("D:P(A;") + (inherit ? "OICI" : "") + ";GA;;;" + user_sid() + ")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                            nullptr)) {
    sd_ = nullptr;
    return;
  }
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = sd_;
  sa_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
  if (sd_ != nullptr) LocalFree(sd_);
}

std::wstring kernel_name(std::string_view name, std::string_view kind) {
  // The user's SID enters as a hash: kernel names are limited to MAX_PATH.
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : user_sid()) h = (h ^ c) * 1099511628211ull;
  char user[20];
  std::snprintf(user, sizeof user, "%016llx", static_cast<unsigned long long>(h));
  std::string ns = encode_component(vplat::name_space());
  std::string base = std::string("vantrel-") + user + (ns.empty() ? "" : "-" + ns) + "-" +
                     vplat::object_name(name) + "." + std::string(kind);
  return L"Local\\" + widen(shorten(base));
}

}  // namespace vplat_impl

namespace vplat {
namespace {

using vplat_impl::narrow;
using vplat_impl::widen;

std::wstring local_app_data() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::string runtime_path(std::string_view ns_raw) {
  std::wstring base = local_app_data();
  if (base.empty()) return {};
  std::string ns = vplat_impl::encode_component(ns_raw);
  return narrow(base) + "\\" + vplat_impl::shorten("vantrel" + (ns.empty() ? "" : "-" + ns));
}

bool under_wine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Whether the access list of `path` lets nobody but the user in.
bool only_user_allowed(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool only = dacl != nullptr;  // a null list lets everybody in
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      only = false;
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    char* text = nullptr;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!ConvertSidToStringSidA(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
      only = false;
      break;
    }
    only = vplat_impl::user_sid() == text;
    LocalFree(text);
  }
  LocalFree(sd);
  return only;
}

// The owner of `path` as a SID text; empty when it cannot be read.
std::string owner_of(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::string out;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS) {
    char* text = nullptr;
    if (owner != nullptr && ConvertSidToStringSidA(owner, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  if (sd != nullptr) LocalFree(sd);
  return out;
}

// The folder must be a real folder (no junction or link) of the user's own.
// An access list that lets others in is then set to the user alone: the
// owner may always tighten it, and Windows gives a new folder inherited
// entries that a folder of our own making would have shed already.
std::string refusal(const std::string& path) {
  const std::wstring w = widen(path);
  const DWORD attr = GetFileAttributesW(w.c_str());
  const std::string fix = "; remove it, or use another VANTREL_NAMESPACE";
  if (attr == INVALID_FILE_ATTRIBUTES)
    return vplat_impl::system_error("cannot use the folder " + path, GetLastError());
  if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return "the folder " + path + " is a link or junction, not a folder" + fix;
  if ((attr & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return "the folder " + path + " is not a folder" + fix;
  const std::string owner = owner_of(w);
  if (owner.empty() || owner != vplat_impl::user_sid())
    return "the folder " + path + " belongs to " + (owner.empty() ? "nobody known" : owner) +
           ", not to you (" + vplat_impl::user_sid() + ")" + fix;
  // Under Wine the folder's Unix mode is what keeps others out (the
  // simulator makes it 0700), and an access list set here would widen it.
  if (under_wine() || only_user_allowed(w)) return {};
  vplat_impl::OwnerOnly mine(true);
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (mine.descriptor() == nullptr ||
      !GetSecurityDescriptorDacl(mine.descriptor(), &present, &dacl, &defaulted))
    return "cannot build the access list for " + path;
  DWORD r = SetNamedSecurityInfoW(const_cast<wchar_t*>(w.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr);
  if (r != ERROR_SUCCESS)
    return vplat_impl::system_error("cannot close the folder " + path + " to others", r);
  return {};
}

}  // namespace

bool make_private_folder(const std::string& path, std::string* why) {
  vplat_impl::OwnerOnly mine(true);
  std::string no;
  if (!CreateDirectoryW(widen(path).c_str(), mine.get()) && GetLastError() != ERROR_ALREADY_EXISTS)
    no = vplat_impl::system_error("cannot create the folder " + path, GetLastError());
  else
    no = refusal(path);
  return vplat_impl::answer(no, why);
}

std::string runtime_dir(std::string* why) {
  std::string dir = runtime_path(name_space());
  if (dir.empty()) {
    const std::string no = "LOCALAPPDATA names no folder: there is no runtime folder";
    if (why) *why = no;
    vplat_impl::set_error(no);
    return {};
  }
  return make_private_folder(dir, why) ? dir : std::string();
}

namespace {
bool remove_runtime_folder(const std::string& dir, std::string* why) {
  const std::wstring w = widen(dir);
  const DWORD attr = GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return true;
  std::string no;
  if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attr & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      owner_of(w) != vplat_impl::user_sid())
    no = "the folder " + dir + " is not your own folder; left alone";
  if (no.empty()) {
    // A file some process still has open cannot be removed on Windows:
    // what is left says so, and the rest is gone.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(w), ec);
    if (ec) no = "cannot remove " + dir + ": " + ec.message() + " (a file of it is still open)";
  }
  if (why) *why = no;
  return no.empty();
}

struct ExitRemovals {
  std::mutex mu;
  std::vector<std::string> folders;
  // The platform library is unloaded after every library that depends on it,
  // so the drivers' own detach has run by now.
  ~ExitRemovals() {
    for (const std::string& dir : folders) remove_runtime_folder(dir, nullptr);
  }
};
ExitRemovals g_exit_removals;
}  // namespace

bool remove_namespace(std::string_view ns, std::string* why) {
  return remove_runtime_folder(runtime_path(ns), why);
}

void remove_namespace_at_exit(std::string_view ns) {
  std::lock_guard<std::mutex> g(g_exit_removals.mu);
  g_exit_removals.folders.push_back(runtime_path(ns));
}

}  // namespace vplat
