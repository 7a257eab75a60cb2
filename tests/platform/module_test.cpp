#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "vantrel/platform/platform.h"

namespace plattest {
namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

#ifndef _WIN32
// ELF: the dynamic table and its two hash styles.

// What readelf lists as defined, default-visibility functions and objects of
// the dynamic symbol table, in table order.
std::vector<std::string> readelf_exports(const std::string& lib) {
  // An empty list stands for a readelf that could not be started, so callers have to check the
  // size before they trust a comparison.
  std::vector<std::string> names;
  std::string cmd = std::string(READELF) + " --dyn-syms -W " + lib;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // The title line has six words and the unnamed first entry seven, so both fail here. The
    // column header has eight words and a first one ending in a colon; it falls out below because
    // its type column reads "Type".
    if (!(in >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.empty() || num.back() != ':') continue;
    // Undefined entries are imports, not exports. A versioned name is cut at its first '@', so
    // "f@@V1" gives "f"; without an '@' the whole name is kept.
    if ((type == "FUNC" || type == "OBJECT") && (bind == "GLOBAL" || bind == "WEAK") &&
        vis == "DEFAULT" && ndx != "UND")
      names.push_back(name.substr(0, name.find('@')));
  }
  pclose(p);
  return names;
}

class Modules : public ::testing::TestWithParam<const char*> {};

TEST_P(Modules, ExportNamesFollowTheDynamicTable) {
  std::string err;
  auto m = vplat::load_module(GetParam(), &err);
  ASSERT_TRUE(m) << err;
  std::vector<std::string> names = m->export_names();
  std::vector<std::string> oracle = readelf_exports(GetParam());
  // Without this floor a failed readelf run and a broken export_names() would compare as two equal
  // empty lists.
  ASSERT_GE(oracle.size(), 44u);
  // Comparing the vectors whole also checks order and repeated names.
  EXPECT_EQ(names, oracle);
  for (const char* want : {"exp_alpha", "exp_table", "exp_name", "exp_weak", "exp_f0", "exp_f39"})
    EXPECT_TRUE(has(names, want)) << want;
  for (const char* not_ours : {"exp_hidden", "exp_protected", "puts", ""})
    EXPECT_FALSE(has(names, not_ours)) << not_ours;
}

TEST_P(Modules, SymbolsResolveOnlyInTheModuleItself) {
  auto m = vplat::load_module(GetParam());
  ASSERT_TRUE(m);
  // Calling the function shows that the address is usable code, and looking its path up again
  // leads back to the loaded file.
  auto alpha = reinterpret_cast<int (*)(int)>(m->symbol("exp_alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha(41), 42);
  EXPECT_EQ(vplat::module_path_of(reinterpret_cast<const void*>(alpha)), GetParam());
  EXPECT_EQ(m->symbol("exp_hidden"), nullptr);
  EXPECT_EQ(m->symbol("puts"), nullptr);  // found by dlsym in a dependency
  EXPECT_EQ(m->symbol("no_such"), nullptr);
  EXPECT_EQ(m->path(), GetParam());
  // The object stays usable after its library is given up: lookups then yield null and the name
  // list is empty. The pointer in alpha must not be called from here on.
  m->release();
  EXPECT_EQ(m->symbol("exp_alpha"), nullptr);
  EXPECT_TRUE(m->export_names().empty());
  // A second release has to be harmless.
  m->release();
}

INSTANTIATE_TEST_SUITE_P(HashStyles, Modules,
                         ::testing::Values(PLAT_EXPORTS_SYSV, PLAT_EXPORTS_GNU), [](const auto& p) {
                           return std::string(p.param) == PLAT_EXPORTS_SYSV ? "sysv" : "gnu";
                         });
#endif

// An address inside the platform library. A Windows program's
// &vplat::tick_ms is its own import stub, in the program.
const void* platform_address() {
#ifdef _WIN32
  return vplat::process_symbol("_ZN5vplat7tick_msEv");
#else
  return reinterpret_cast<const void*>(&vplat::tick_ms);
#endif
}

// What each system calls its libraries.
struct LibraryNames {
  const char* system_library;  // found along the search path, were it searched
  const char* platform_library;
  char separator;
  std::vector<std::pair<const char*, const char*>> table_names;  // as the table has it: file
};
#ifdef _WIN32
const LibraryNames kNaming{"kernel32.dll",
                           "\\vantrel-platform.dll",
                           '\\',
                           {{"tavix.dll", "tavix.dll"}, {"KORVEL.DLL", "KORVEL.DLL"}, {"", ""}}};
#else
const LibraryNames kNaming{"libc.so.6",
                           "/libvantrel-platform.so",
                           '/',
                           {{"tavix.dll", "libtavix.so." VANTREL_SOVERSION},
                            {"KORVEL.DLL", "libKORVEL.so." VANTREL_SOVERSION},
                            {"/opt/x/pimsa.dll", "/opt/x/libpimsa.so." VANTREL_SOVERSION},
                            {"NO_DLL", "NO_DLL"},
                            {"libx.so", "libx.so"},
                            {".dll", ".dll"},
                            {"", ""}}};
#endif

TEST(ModuleLoading, FailuresAreValues) {
  std::string err;
  EXPECT_FALSE(vplat::load_module("/nonexistent/libx.so", &err));
  EXPECT_FALSE(err.empty());
  err.clear();
  // A bare name would be searched for along the library path.
  EXPECT_FALSE(vplat::load_module(kNaming.system_library, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(vplat::load_module(PLAT_NOT_A_LIBRARY));
}

TEST(ModuleLoading, OwnPathAndPlatformNames) {
  const std::string exe = vtest::own_program();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(vplat::module_path_of(reinterpret_cast<const void*>(&has)), exe);
  std::string lib = vplat::module_path_of(platform_address());
  EXPECT_NE(lib.find(kNaming.platform_library), std::string::npos) << lib;
  EXPECT_TRUE(std::filesystem::path(lib).is_absolute()) << lib;
  EXPECT_EQ(vplat::module_path_of(nullptr), "");
  EXPECT_EQ(vplat::path_separator(), kNaming.separator);
  for (const auto& [in, out] : kNaming.table_names)
    EXPECT_EQ(vplat::platform_library_file_name(in), out) << in;
}

TEST(ModuleLoading, FindLoadedNeverLoadsAndKeepsNoReference) {
  // A copy of its own, so that no other test has it loaded.
  const std::string copy = (std::filesystem::temp_directory_path() /
                            ("plat-find-" + std::to_string(vplat::current_pid()) +
                             std::filesystem::path(PLAT_EXPORTS_GNU).extension().string()))
                               .string();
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
  EXPECT_FALSE(vplat::find_loaded_module(kNaming.system_library)) << "a bare name is not a path";
  std::filesystem::remove(copy);
}

TEST(ModuleLoading, ProcessSymbolsComeFromTheGlobalScopeOnly) {
  EXPECT_NE(vplat::process_symbol("puts"), nullptr);
  EXPECT_EQ(vplat::process_symbol("no_such_symbol_anywhere"), nullptr);
  EXPECT_EQ(vplat::process_symbol(""), nullptr);
  EXPECT_EQ(vplat::process_symbol(nullptr), nullptr);
  auto lib = vplat::load_module(PLAT_EXPORTS_SYSV);
  ASSERT_TRUE(lib);
  EXPECT_NE(lib->symbol("exp_alpha"), nullptr);
#ifdef _WIN32
  // Windows has no global scope: every loaded module is searched.
  EXPECT_EQ(vplat::process_symbol("exp_alpha"), lib->symbol("exp_alpha"));
#else
  // Loaded locally, as the drivers are: its exports stay out of the global scope.
  EXPECT_EQ(vplat::process_symbol("exp_alpha"), nullptr);
#endif
  lib->release();
  EXPECT_EQ(vplat::process_symbol("exp_alpha"), nullptr) << "gone with its module";
}

}  // namespace
}  // namespace plattest
