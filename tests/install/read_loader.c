/* A downstream C program built with pkg-config against an installed tree:
 * libvantrel binds the installed driver of the simulated board and reads
 * analog input 0 at gain 1. Prints the volts. */
#include <stdio.h>

#include <vantrel/vantrel.h>

int main(void) {
  float volts = 0.0f;
  int status = vtl_AInf(0, 0, 1, &volts);
  if (status != 0) {
    fprintf(stderr, "vtl_AInf: %d %s\n", status, Vtl_GetErrorString(status));
    return 1;
  }
  printf("%.4f\n", volts);
  return 0;
}
