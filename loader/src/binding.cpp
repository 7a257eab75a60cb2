// Binding of one driver library: the search folder next to libvantrel, the
// candidate board types, the export slots and the one-time board reset.
#include "binding.h"
#include "export_match.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <vantrel/common/boards.h>
#include <vantrel/common/profiles.h>
#include <vantrel/common/status_messages.h>
#include <vantrel/vantrel.h>

#ifndef VANTREL_THIRD_PARTY_PLATFORM
#error "VANTREL_THIRD_PARTY_PLATFORM must name the platform folder under thirdParty"
#endif

namespace vtl::loader {

namespace {

// Board types of the libraries P_Init tries, in the profiles' loader order.
constexpr auto kCandidates = [] {
  constexpr size_t n = [] {
    size_t count = 0;
    for (const ProfileDescription* p : kProfiles) count += p->loader_order != 0;
    return count;
  }();
  std::array<uint16_t, n> types{};
  for (const ProfileDescription* p : kProfiles)
    if (p->loader_order != 0) types[p->loader_order - 1] = p->board_type;
  return types;
}();
static_assert(std::find(kCandidates.begin(), kCandidates.end(), uint16_t{0}) == kCandidates.end(),
              "the profiles' loader_order values must run 1..n without a hole");
constexpr const char kSuffix[] = "../../thirdParty/" VANTREL_THIRD_PARTY_PLATFORM "/";

struct State {
  // Folder of libvantrel + kSuffix, then the file name being tried.
  char path[kPathBufferSize] = {};
  size_t prefix_len = 0;  // 0: no usable search folder
  std::unique_ptr<vplat::Module> bound;
  uint16_t board_type = 0;
  uint16_t board_count = 0;
  bool attempted = false;
  bool boards_reset = false;
  void* slots[kSlotCount] = {};
  void* usb_slots[kUsbSlotCount] = {};
};
constinit State g;

void forget_bound() {
  if (g.bound) g.bound->release();
  g.bound.reset();
}

int bind_all(const vplat::Module& lib, const char* const* names, void** slots, size_t count) {
  int any = 0;
  for (const std::string& name : lib.export_names())
    any |= bind_export_name(lib, name.c_str(), names, slots, count);
  return any;
}

// Writes `file` behind the search folder; false when it would not fit.
bool put_file_name(const std::string& file) {
  if (g.prefix_len == 0 || g.prefix_len + file.size() + 1 > kPathBufferSize) return false;
  std::memcpy(g.path + g.prefix_len, file.c_str(), file.size() + 1);
  return true;
}

int fill_slots(void* module, const char* path, const char* const* names, void** slots,
               size_t count) {
  for (size_t i = 0; i < count; ++i) slots[i] = nullptr;
  if (module == nullptr) return 0;
  if (g.bound && module == g.bound.get()) return bind_all(*g.bound, names, slots, count);
  // The application's library, found by its path and not kept: whoever
  // loaded it decides when it goes (a library held here could never unload,
  // and a driver enumerates its boards only when it loads).
  if (path == nullptr || path[0] == '\0') return 0;
  std::unique_ptr<vplat::Module> lib = vplat::find_loaded_module(path);
  if (!lib) return 0;
  const int any = bind_all(*lib, names, slots, count);
  lib->release();
  return any;
}

__attribute__((constructor)) void on_load() {
  // The search folder derives from our own file. Unlike the original
  // platform a shared-library constructor cannot refuse the load; without a
  // folder every candidate fails and the board calls answer 101.
  const std::string self = vplat::module_path_of(reinterpret_cast<const void*>(&on_load));
  if (!self.empty() && self.size() < kPathBufferSize) {
    const char sep = vplat::path_separator();
    size_t cut = 0;
    for (size_t i = self.size() - 1; i >= 1; --i) {
      if (self[i] == sep) {
        cut = i + 1;
        break;
      }
    }
    if (cut != 0 && cut + sizeof kSuffix <= kPathBufferSize) {
      std::memcpy(g.path, self.data(), cut);
      std::memcpy(g.path + cut, kSuffix, sizeof kSuffix);
      g.prefix_len = cut + sizeof kSuffix - 1;
    }
  }
  P_Init();
}

}  // namespace

void* slot(Slot s) { return g.slots[s]; }
uint16_t current_board_type() { return g.board_type; }

int bind_export_name(const vplat::Module& module, const char* name, const char* const* names,
                     void** slots, size_t count) {
  const int i = match_export_name(name, names, count);
  if (i < 0) return 0;
  // Resolved by the full name, decorations and all.
  slots[i] = module.symbol(name);
  return 1;
}

Status ensure_ready(Slot s) {
  if (!g.attempted) P_Init();
  if (g.board_count == 0) return status::kDllInitFailed;
  if (g.slots[s] == nullptr) return status::kFunctionMissing;
  if (!g.boards_reset) {
    auto reset = VTL_SLOT(Reset_carte);
    // An application may have bound a library without it.
    if (reset == nullptr) return status::kFunctionMissing;
    for (uint16_t b = 0; b < g.board_count; ++b) reset(0, 0, g.board_type, b);
    g.boards_reset = true;
  }
  return status::kOk;
}

void release_binding() {
  forget_bound();
  g.board_count = 0;
  g.board_type = 0;
  g.boards_reset = false;
  g.attempted = false;
}

}  // namespace vtl::loader

using namespace vtl::loader;

extern "C" {

VANTREL_API int P_Init(void) {
  g.attempted = true;
  for (uint16_t type : kCandidates) {
    g.board_type = 0;
    // A count left from an earlier binding must not outlive it.
    g.board_count = 0;
    const std::string file = vplat::platform_library_file_name(Vtl_GetCarte_Dll(type));
    if (!put_file_name(file)) continue;
    g.bound = vplat::load_module(g.path);
    if (!g.bound) continue;
    if (Vtl_Init_Functions_Pointers(g.bound.get(), g.path) == 0 ||
        g.slots[kReset_carte] == nullptr) {
      forget_bound();
      return vtl::status::kDllInitFailed;
    }
    if (g.slots[kGet_Nb_Cartes] == nullptr) return vtl::status::kFunctionMissing;
    // The count is the library's own (one library serves one board type), so
    // the export takes no board type; calling it with one would be undefined.
    g.board_count = static_cast<uint16_t>(VTL_SLOT(Get_Nb_Cartes)());
    if (g.board_count == 0) {
      forget_bound();
      continue;
    }
    g.board_type = type;
    return 0;
  }
  return 1;
}

VANTREL_API int Vtl_Init_Functions_Pointers(void* module, const char* path) {
  return fill_slots(module, path, kSlotNames, g.slots, kSlotCount);
}

VANTREL_API int Vtl_Init_Functions_Pointers__USB(void* module, const char* path) {
  return fill_slots(module, path, kUsbSlotNames, g.usb_slots, kUsbSlotCount);
}

VANTREL_API int vtl_Reinit(void) {
  release_binding();
  const int s = P_Init();
  return s != 0 ? -s : g.board_count;
}

}  // extern "C"
