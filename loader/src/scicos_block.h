// The block that scicos hands a type-4 computational function, laid out as
// Scilab's scicos_block4.h lays out its scicos_block, so that libvantrel
// builds without Scilab's headers. The blocks read ipar, nipar, nin, inptr,
// nout and outptr; the other fields only keep the layout.
// tests/loader/scicos_layout_test.cpp compares it with Scilab's header.
#pragma once

namespace vtl::scicos {

struct Block {
  int nevprt;
  void (*funpt)(void);
  int type;
  void* scsptr;
  int nz;
  double* z;
  int noz;
  int* ozsz;
  int* oztyp;
  void** ozptr;
  int nx;
  double* x;
  double* xd;
  double* res;
  int* xprop;
  int nin;
  int* insz;
  void** inptr;
  int nout;
  int* outsz;
  void** outptr;
  int nevout;
  double* evout;
  int nrpar;
  double* rpar;
  int nipar;
  int* ipar;
  int nopar;
  int* oparsz;
  int* opartyp;
  void** oparptr;
  int ng;
  double* g;
  int ztyp;
  int* jroot;
  char* label;
  void** work;
  int nmode;
  int* mode;
  char* uid;
};

// The flag of the output update, the only call the blocks act on.
constexpr int kOutputUpdate = 1;

}  // namespace vtl::scicos
