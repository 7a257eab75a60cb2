// A block's board error reaches scicos's Coserror whichever of scicos and
// libvantrel the process loaded first. Each case runs in a process of its
// own, so that the load order is the case's and nobody else's.
#include <cstdio>

#include "loader_fixture.h"
#include "scicos_block.h"

namespace {

class ScicosLoadOrder : public LoaderTree, public ::testing::WithParamInterface<bool> {
 protected:
  void* load_standin() {
    std::string why;
    // Into the global scope, as Scilab loads its modules.
    void* h = vtest::open_library(VANTREL_TEST_SCICOS_STANDIN, &why, true);
    EXPECT_NE(h, nullptr) << why;
    return h;
  }
  // Runs an analog input block with no driver library to bind, and prints
  // what the stand-in received.
  void run_block(bool scicos_first) {
    void* scicos = scicos_first ? load_standin() : nullptr;
    load();
    if (!scicos_first) scicos = load_standin();
    if (scicos == nullptr) std::_Exit(2);
    std::vector<int> ipar = {0, 1, 0};
    double out = -9;
    void* ports[1] = {&out};
    vtl::scicos::Block b{};
    b.nipar = 3;
    b.ipar = ipar.data();
    b.nout = 1;
    b.outptr = ports;
    fn<void (*)(vtl::scicos::Block*, int)>("vtl_scicos_AInf")(&b, 1);
    auto calls =
        reinterpret_cast<int (*)()>(vtest::library_symbol(scicos, "standin_coserror_calls"));
    auto last =
        reinterpret_cast<const char* (*)()>(vtest::library_symbol(scicos, "standin_coserror_last"));
    std::fprintf(stderr, "calls=%d output=%g message=[%s]\n", calls(), out, last());
    std::fflush(stderr);
    TearDown();
    std::_Exit(0);
  }
};

TEST_P(ScicosLoadOrder, BlockErrorReachesCoserror) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_block(GetParam()), ::testing::ExitedWithCode(0),
              "calls=1 output=-9 message=\\[Erreur : Echec de l'initialisation de la DLL\\]");
}

INSTANTIATE_TEST_SUITE_P(Loader, ScicosLoadOrder, ::testing::Bool(), [](const auto& p) {
  return p.param ? "ScicosFirst" : "ScicosAfterLibvantrel";
});

}  // namespace
