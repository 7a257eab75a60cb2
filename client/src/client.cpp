#include <vantrel/client.h>

#include <cstdlib>

#include <vantrel/common/boards.h>

namespace vclient {

const std::vector<ProfileInfo>& profiles() {
  static const std::vector<ProfileInfo> all = {
      {"tavix", 300}, {"korvel", 513}, {"lundra", 512}, {"pimsa", 91}};
  return all;
}

const ProfileInfo* find_profile(const std::string& name) {
  for (const auto& p : profiles())
    if (name == p.name) return &p;
  return nullptr;
}

std::vector<std::string> driver_folders() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("VANTREL_DRIVER_DIR"); env != nullptr && *env != 0)
    out.emplace_back(env);
  std::string self = vplat::module_path_of(reinterpret_cast<const void*>(&driver_folders));
  auto slash = self.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = self.substr(0, slash);
    out.push_back(dir);
    out.push_back(dir + "/../lib");
  }
  return out;
}

namespace {
template <class F>
void bind(const vplat::Module& m, F*& slot, const char* name) {
  slot = reinterpret_cast<F*>(m.symbol(name));
}
}  // namespace

std::unique_ptr<Driver> Driver::load(const ProfileInfo& p, std::string* error) {
  // The identity table names the library, the platform its file, as for the loader.
  const std::string file = vplat::platform_library_file_name(vtl::board_library_name(p.board_type));
  std::string last_error = "not found in any driver folder";
  for (const auto& dir : driver_folders()) {
    std::string path = dir + "/" + file;
    std::string why;
    auto m = vplat::load_module(path, &why);
    if (!m) {
      if (!why.empty()) last_error = why;
      continue;
    }
    std::unique_ptr<Driver> d(new Driver(p, std::move(m)));
    Exports& x = d->x_;
    const vplat::Module& mod = *d->module_;
#define VT_BIND(n) bind(mod, x.n, #n)
    VT_BIND(Get_Nb_Cartes); VT_BIND(Get_Conf); VT_BIND(Vtltool_rev); VT_BIND(Target_rev);
    VT_BIND(Get_devices); VT_BIND(GetInfo_Reseau); VT_BIND(Reset_carte); VT_BIND(Ain);
    VT_BIND(Ainf); VT_BIND(Aout); VT_BIND(Aoutf); VT_BIND(Din); VT_BIND(Dout); VT_BIND(BIn);
    VT_BIND(BOut); VT_BIND(Cinit); VT_BIND(Cstop); VT_BIND(Cread32); VT_BIND(Ainfscan);
    VT_BIND(Ainfscan_buff); VT_BIND(Test_buff); VT_BIND(StopScan); VT_BIND(Aoutfscan);
    VT_BIND(Calibrage_An);
#undef VT_BIND
    if (x.Get_Nb_Cartes == nullptr) {
      last_error = path + " is not a Vantrel driver library (no Get_Nb_Cartes)";
      continue;
    }
    return d;
  }
  if (error) *error = "cannot load " + file + ": " + last_error;
  return nullptr;
}

int Driver::board_count() const { return x_.Get_Nb_Cartes ? x_.Get_Nb_Cartes() : 0; }

}  // namespace vclient
