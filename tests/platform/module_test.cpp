#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vantrel/platform/platform.h"

namespace plattest {
namespace {

// What readelf lists as defined, default-visibility functions and objects of
// the dynamic symbol table, in table order.
std::vector<std::string> readelf_exports(const std::string& lib) {
  std::vector<std::string> names;
  std::string cmd = std::string(READELF) + " --dyn-syms -W " + lib;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(in >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.empty() || num.back() != ':') continue;
    if ((type == "FUNC" || type == "OBJECT") && (bind == "GLOBAL" || bind == "WEAK") &&
        vis == "DEFAULT" && ndx != "UND")
      names.push_back(name.substr(0, name.find('@')));
  }
  pclose(p);
  return names;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class Modules : public ::testing::TestWithParam<const char*> {};

TEST_P(Modules, ExportNamesFollowTheDynamicTable) {
  std::string err;
  auto m = vplat::load_module(GetParam(), &err);
  ASSERT_TRUE(m) << err;
  std::vector<std::string> names = m->export_names();
  std::vector<std::string> oracle = readelf_exports(GetParam());
  ASSERT_GE(oracle.size(), 44u);
  EXPECT_EQ(names, oracle);
  for (const char* want : {"exp_alpha", "exp_table", "exp_name", "exp_weak", "exp_f0", "exp_f39"})
    EXPECT_TRUE(has(names, want)) << want;
  for (const char* not_ours : {"exp_hidden", "exp_protected", "puts", ""})
    EXPECT_FALSE(has(names, not_ours)) << not_ours;
}

TEST_P(Modules, SymbolsResolveOnlyInTheModuleItself) {
  auto m = vplat::load_module(GetParam());
  ASSERT_TRUE(m);
  auto alpha = reinterpret_cast<int (*)(int)>(m->symbol("exp_alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha(41), 42);
  EXPECT_EQ(vplat::module_path_of(reinterpret_cast<const void*>(alpha)), GetParam());
  EXPECT_EQ(m->symbol("exp_hidden"), nullptr);
  EXPECT_EQ(m->symbol("puts"), nullptr);  // found by dlsym in a dependency
  EXPECT_EQ(m->symbol("no_such"), nullptr);
  EXPECT_EQ(m->path(), GetParam());
  m->release();
  EXPECT_EQ(m->symbol("exp_alpha"), nullptr);
  EXPECT_TRUE(m->export_names().empty());
  m->release();
}

INSTANTIATE_TEST_SUITE_P(HashStyles, Modules,
                         ::testing::Values(PLAT_EXPORTS_SYSV, PLAT_EXPORTS_GNU), [](const auto& p) {
                           return std::string(p.param) == PLAT_EXPORTS_SYSV ? "sysv" : "gnu";
                         });

TEST(ModuleLoading, FailuresAreValues) {
  std::string err;
  EXPECT_FALSE(vplat::load_module("/nonexistent/libx.so", &err));
  EXPECT_FALSE(err.empty());
  err.clear();
  // A bare name would be searched for along the library path.
  EXPECT_FALSE(vplat::load_module("libc.so.6", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(vplat::load_module("/etc/hostname"));
}

TEST(ModuleLoading, OwnPathAndPlatformNames) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(vplat::module_path_of(reinterpret_cast<const void*>(&readelf_exports)),
            std::string(exe, static_cast<size_t>(n)));
  std::string lib = vplat::module_path_of(reinterpret_cast<const void*>(&vplat::tick_ms));
  EXPECT_NE(lib.find("/libvantrel-platform.so"), std::string::npos) << lib;
  EXPECT_EQ(lib[0], '/');
  EXPECT_EQ(vplat::module_path_of(nullptr), "");
  EXPECT_EQ(vplat::path_separator(), '/');
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"tavix.dll", "libtavix.so." VANTREL_SOVERSION},
               {"KORVEL.DLL", "libKORVEL.so." VANTREL_SOVERSION},
               {"/opt/x/pimsa.dll", "/opt/x/libpimsa.so." VANTREL_SOVERSION},
               {"NO_DLL", "NO_DLL"},
               {"libx.so", "libx.so"},
               {".dll", ".dll"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(vplat::platform_library_file_name(c.in), c.out) << c.in;
}

TEST(ModuleLoading, FindLoadedNeverLoadsAndKeepsNoReference) {
  // A copy of its own, so that no other test has it loaded.
  const std::string copy =
      std::filesystem::temp_directory_path() / ("plat-find-" + std::to_string(getpid()) + ".so");
  std::filesystem::copy_file(PLAT_EXPORTS_GNU, copy,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(vplat::find_loaded_module(copy)) << "not loaded yet";
  EXPECT_FALSE(vplat::find_loaded_module(copy)) << "the lookup did not load it";
  auto own = vplat::load_module(copy);
  ASSERT_TRUE(own);
  auto found = vplat::find_loaded_module(copy);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->symbol("exp_alpha"), own->symbol("exp_alpha"));
  EXPECT_TRUE(has(found->export_names(), "exp_alpha"));
  found->release();
  own->release();
  EXPECT_FALSE(vplat::find_loaded_module(copy)) << "unloaded once its owner let it go";
  EXPECT_FALSE(vplat::find_loaded_module("libc.so.6")) << "a bare name is not a path";
  std::filesystem::remove(copy);
}

TEST(ModuleLoading, ProcessSymbolsComeFromTheGlobalScopeOnly) {
  EXPECT_NE(vplat::process_symbol("puts"), nullptr);
  EXPECT_EQ(vplat::process_symbol("no_such_symbol_anywhere"), nullptr);
  EXPECT_EQ(vplat::process_symbol(""), nullptr);
  EXPECT_EQ(vplat::process_symbol(nullptr), nullptr);
  // Loaded locally, as the drivers are: its exports stay out of the global scope.
  auto lib = vplat::load_module(PLAT_EXPORTS_SYSV);
  ASSERT_TRUE(lib);
  EXPECT_NE(lib->symbol("exp_alpha"), nullptr);
  EXPECT_EQ(vplat::process_symbol("exp_alpha"), nullptr);
  lib->release();
}

}  // namespace
}  // namespace plattest
