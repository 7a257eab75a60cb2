// The scicos blocks of libvantrel on blocks of any shape: parameter counts
// and values, ports present or missing, any flag. The board calls reach a
// tavix board of an in-process simulator through the bound driver.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <vantrel/sim.h>

#include "fuzz_input.h"
#include "scicos_block.h"

// scicos's error sink, as Scilab provides it: the blocks must hand it text.
extern "C" void Coserror(const char* fmt, ...) {
  if (fmt == nullptr) std::abort();
  va_list ap;
  va_start(ap, fmt);
  const char* message = va_arg(ap, const char*);
  va_end(ap);
  if (message == nullptr) std::abort();
}

namespace {

using BlockFn = void (*)(vtl::scicos::Block*, int);
BlockFn blocks[4];

// libvantrel binds a driver at load and lets go of the ones without boards:
// a library whose coverage counters libFuzzer tracks must never be unmapped,
// so the drivers and libvantrel are loaded here first, never to be deleted.
void setup() {
  static std::unique_ptr<vsim::Simulator> sim = [] {
    setenv("VANTREL_NAMESPACE", ("fuzz-scicos-" + std::to_string(::getpid())).c_str(), 1);
    auto s = vsim::Simulator::start();
    if (!s || s->add_board(vsim::BoardSpec{}) < 0) std::abort();
    for (vsim::Profile p : vsim::all_profiles()) {
      const std::string path =
          std::string(VANTREL_DRIVER_DIR) + "/lib" + vsim::profile_name(p) + ".so";
      if (dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE) == nullptr) std::abort();
    }
    void* loader = dlopen(VANTREL_LOADER_LIB, RTLD_NOW | RTLD_NODELETE);
    if (loader == nullptr) std::abort();
    const char* const names[] = {"vtl_scicos_AInf", "vtl_scicos_BIn", "vtl_scicos_AOutf",
                                 "vtl_scicos_BOut"};
    for (int i = 0; i < 4; ++i) {
      blocks[i] = reinterpret_cast<BlockFn>(dlsym(loader, names[i]));
      if (blocks[i] == nullptr) std::abort();
    }
    static const std::string dir = s->runtime_dir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return s;
  }();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  fuzz::Input in(data, size);
  const unsigned which = in.byte() % 4;
  vtl::scicos::Block block{};
  int ipar[4] = {};
  block.nipar = static_cast<int>(in.byte() % 6) - 1;  // -1 .. 4
  for (int& p : ipar) p = static_cast<int>(in.u16() | in.u16() << 16);
  // Mostly valid boards, channels and ports, so that calls reach the board.
  if (in.byte() & 1) ipar[0] = 0, ipar[1] &= 0x1F, ipar[2] &= 7;
  block.ipar = (in.byte() & 7) == 0 ? nullptr : ipar;
  double input = 0, output = 0;
  in.fill(reinterpret_cast<uint8_t*>(&input), sizeof input);
  void* in_ports[1] = {(in.byte() & 7) == 0 ? nullptr : &input};
  void* out_ports[1] = {(in.byte() & 7) == 0 ? nullptr : &output};
  block.nin = static_cast<int>(in.byte() % 3) - 1;
  block.nout = static_cast<int>(in.byte() % 3) - 1;
  block.inptr = (in.byte() & 7) == 0 ? nullptr : in_ports;
  block.outptr = (in.byte() & 7) == 0 ? nullptr : out_ports;
  const int flag = static_cast<int>(in.byte() % 4) - 1;
  blocks[which](in.byte() % 16 == 0 ? nullptr : &block, flag);
  return 0;
}
