/* The public headers from C: every driver library bound through the
 * interface table, with the export count each build must have, and a call
 * through the bound pointers whose record is read by the named layout. Built as C99 with warnings
 * as errors. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vantrel/driver.h>
#include <vantrel/status.h>
#include <vantrel/vantrel.h>

static vtl_driver_proc resolve(void* lib, const char* symbol) {
  vtl_driver_proc p;
  void* address = dlsym(lib, symbol);
  memcpy(&p, &address, sizeof p); /* ISO C has no object-to-function cast */
  return p;
}

struct build {
  const char* name;
  uint16_t type;
  int exports;
  int has_multiscan, has_capt_eep;
  float ad_full_scale;
};

int main(void) {
  static const struct build builds[] = {
      {"tavix", 300, 70, 1, 1, 10.0f},
      {"korvel", 513, 68, 1, 0, 10.0f},
      {"lundra", 512, 60, 1, 0, 10.0f},
      {"pimsa", 91, 58, 0, 0, 20.0f},
  };
  char ns[64], runtime[64] = "/tmp/chdr.XXXXXX", folder[160];
  int failures = 0;
  size_t i;
  /* A private runtime root of its own, removed at the end: the libraries
   * make their runtime folder there when they load. */
  if (mkdtemp(runtime) == NULL) {
    printf("mkdtemp failed\n");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  snprintf(ns, sizeof ns, "chdr%ld", (long)getpid());
  setenv("VANTREL_NAMESPACE", ns, 1);
  for (i = 0; i < sizeof builds / sizeof builds[0]; ++i) {
    const struct build* b = &builds[i];
    char path[512];
    uint8_t conf[VTL_CONF_SIZE];
    vtl_driver_exports x;
    void* lib;
    int bound;
    snprintf(path, sizeof path, "%s/lib%s.so", VANTREL_DRIVER_DIR, b->name);
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
      printf("%s: %s\n", b->name, dlerror());
      ++failures;
      continue;
    }
    bound = vtl_driver_bind(&x, resolve, lib);
    if (bound != b->exports) {
      printf("%s: %d exports bound, %d expected\n", b->name, bound, b->exports);
      ++failures;
    }
    if ((x.Multiscan != NULL) != b->has_multiscan || (x.Capt_ReadEep != NULL) != b->has_capt_eep) {
      printf("%s: wrong export families\n", b->name);
      ++failures;
    }
    memset(conf, 0xAA, sizeof conf);
    if (x.Get_Conf == NULL || x.Get_Conf(conf) != VTL_STATUS_OK ||
        vtl_conf_i16(conf, VTL_CONF_BOARD_TYPE) != b->type ||
        vtl_conf_f32(conf, VTL_CONF_AD_FULL_SCALE) != b->ad_full_scale ||
        strcmp((const char*)conf + VTL_CONF_EXTENSION_NAME, "Pas d'extension") != 0 ||
        x.Get_Conf(NULL) != VTL_STATUS_BAD_PARAMETER) {
      printf("%s: Get_Conf through the table failed\n", b->name);
      ++failures;
    }
    if (x.USB_ResetIo == NULL || x.Read_eeprom == NULL) {
      printf("%s: a decorated export was not found by its symbol\n", b->name);
      ++failures;
    }
    dlclose(lib);
  }
  snprintf(folder, sizeof folder, "%s/vantrel-%s", runtime, ns);
  if ((rmdir(folder) != 0 && access(folder, F_OK) == 0) || rmdir(runtime) != 0) {
    printf("%s: left behind, not empty\n", runtime);
    ++failures;
  }
  if (failures == 0) printf("ok\n");
  return failures == 0 ? 0 : 1;
}
