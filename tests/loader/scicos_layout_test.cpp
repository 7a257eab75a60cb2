// libvantrel's own declaration of the scicos block against Scilab's header:
// every field where scicos puts it, or the blocks would read the wrong words.
#include <scicos_block4.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "scicos_block.h"

namespace {

TEST(ScicosLayout, EveryFieldWhereScilabPutsIt) {
  struct Field {
    const char* name;
    size_t scilab, ours;
  };
#define FIELD(f) \
  { #f, offsetof(scicos_block, f), offsetof(vtl::scicos::Block, f) }
  const Field fields[] = {
      FIELD(nevprt),  FIELD(funpt), FIELD(type),   FIELD(scsptr), FIELD(nz),     FIELD(z),
      FIELD(noz),     FIELD(ozsz),  FIELD(oztyp),  FIELD(ozptr),  FIELD(nx),     FIELD(x),
      FIELD(xd),      FIELD(res),   FIELD(xprop),  FIELD(nin),    FIELD(insz),   FIELD(inptr),
      FIELD(nout),    FIELD(outsz), FIELD(outptr), FIELD(nevout), FIELD(evout),  FIELD(nrpar),
      FIELD(rpar),    FIELD(nipar), FIELD(ipar),   FIELD(nopar),  FIELD(oparsz), FIELD(opartyp),
      FIELD(oparptr), FIELD(ng),    FIELD(g),      FIELD(ztyp),   FIELD(jroot),  FIELD(label),
      FIELD(work),    FIELD(nmode), FIELD(mode),   FIELD(uid)};
#undef FIELD
  for (const Field& f : fields) EXPECT_EQ(f.ours, f.scilab) << f.name;
  EXPECT_EQ(sizeof(vtl::scicos::Block), sizeof(scicos_block));
  EXPECT_EQ(vtl::scicos::kOutputUpdate, static_cast<int>(OutputUpdate));
}

}  // namespace
