// Outside scicos there is no Coserror: a block's error goes to standard error.
#include "loader_fixture.h"
#include "scicos_block.h"

namespace {

class NoScicos : public LoaderTree {};

TEST_F(NoScicos, BlockErrorGoesToStandardError) {
  load();
  std::vector<int> ipar = {0, 1, 0};
  double out = -9;
  void* ports[1] = {&out};
  vtl::scicos::Block b{};
  b.nipar = 3;
  b.ipar = ipar.data();
  b.nout = 1;
  b.outptr = ports;
  ::testing::internal::CaptureStderr();
  fn<void (*)(vtl::scicos::Block*, int)>("vtl_scicos_AInf")(&b, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Erreur : Echec de l'initialisation de la DLL\n");
  EXPECT_EQ(out, -9);
}

}  // namespace
