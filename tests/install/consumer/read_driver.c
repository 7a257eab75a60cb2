/* A downstream C program built with find_package(vantrel) against an
 * installed tree: it links the tavix driver library itself and reads analog
 * input 0 at gain code 0 of board 0. Prints the volts. */
#include <stdint.h>
#include <stdio.h>

#include <vantrel/driver.h>
#include <vantrel/status.h>

int main(void) {
  const uint16_t tavix = 300;
  if (Get_Nb_Cartes() < 1) {
    fprintf(stderr, "no tavix board\n");
    return 1;
  }
  float volts = 0.0f;
  int16_t status = Ainf(&volts, 0, 0, 0, 0, tavix, 0);
  if (status != VTL_STATUS_OK) {
    fprintf(stderr, "Ainf: %d\n", status);
    return 1;
  }
  printf("%.4f\n", volts);
  return 0;
}
