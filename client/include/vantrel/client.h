// The driver libraries seen as an application sees them: loaded at run time
// by file name, exports bound by name, called through their C interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/platform/platform.h>

namespace vclient {

struct ProfileInfo {
  const char* name;        // "tavix"
  uint16_t board_type;     // 300
};
const std::vector<ProfileInfo>& profiles();
const ProfileInfo* find_profile(const std::string& name);

using u16 = uint16_t;
using s16 = int16_t;

// Function pointer types of the exports the tool uses.
struct Exports {
  s16 (*Get_Nb_Cartes)() = nullptr;
  s16 (*Get_Conf)(void*) = nullptr;
  s16 (*Vtltool_rev)(uint8_t*) = nullptr;
  s16 (*Target_rev)(uint8_t*, u16, u16) = nullptr;
  s16 (*Get_devices)(s16*, char*, s16*, u16, u16) = nullptr;
  s16 (*GetInfo_Reseau)(s16*, s16*, float*, u16, u16, u16) = nullptr;
  s16 (*Reset_carte)(s16, u16, u16, u16) = nullptr;
  s16 (*Ain)(u16*, u16, u16, u16, u16, u16, u16) = nullptr;
  s16 (*Ainf)(float*, u16, u16, u16, u16, u16, u16) = nullptr;
  s16 (*Aout)(u16, u16, u16, u16, u16, u16) = nullptr;
  s16 (*Aoutf)(float, u16, u16, u16, u16, u16) = nullptr;
  s16 (*Din)(u16*, u16, u16, u16, u16) = nullptr;
  s16 (*Dout)(u16, u16, u16, u16, u16) = nullptr;
  s16 (*BIn)(u16*, u16, u16, u16, u16, u16) = nullptr;
  s16 (*BOut)(u16, u16, u16, u16, u16, u16) = nullptr;
  s16 (*Cinit)(u16, u16, u16, u16, u16) = nullptr;
  s16 (*Cstop)(u16, u16, u16) = nullptr;
  s16 (*Cread32)(uint32_t*, u16, u16, u16) = nullptr;
  s16 (*Ainfscan)(u16, u16, u16, u16, const u16*, uint32_t, const uint32_t*, u16, float*, u16,
                  u16, u16) = nullptr;
  s16 (*Ainfscan_buff)(u16, u16, const u16*, float*, uint32_t*, const uint32_t*, u16*, int32_t,
                       u16, u16) = nullptr;
  s16 (*Test_buff)(uint32_t*, u16*, u16, u16, u16) = nullptr;
  s16 (*StopScan)(u16, u16, u16) = nullptr;
  s16 (*Aoutfscan)(u16, u16, u16, u16, uint32_t, const uint32_t*, u16, u16, u16, const float*,
                   u16, u16, u16) = nullptr;
  s16 (*Calibrage_An)(u16, u16, u16, u16, float, u16, u16) = nullptr;
};

class Driver {
 public:
  // Loads the board type's library (libtavix.so) from the driver folders;
  // null with a message on failure.
  static std::unique_ptr<Driver> load(const ProfileInfo& p, std::string* error);
  const ProfileInfo& profile() const { return profile_; }
  const Exports& x() const { return x_; }
  const std::string& path() const { return module_->path(); }
  int board_count() const;

 private:
  Driver(const ProfileInfo& p, std::unique_ptr<vplat::Module> m) : profile_(p), module_(std::move(m)) {}
  ProfileInfo profile_;
  std::unique_ptr<vplat::Module> module_;
  Exports x_;
};

// Where the driver libraries are: $VANTREL_DRIVER_DIR, else the folder of
// the program's own file and its ../lib.
std::vector<std::string> driver_folders();

}  // namespace vclient
