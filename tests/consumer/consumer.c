/* A C application of KESTRO: one file block, one record, one key, found again. */
#include <stdio.h>
#include <string.h>

#include "kestro.h"

/* Runs the library from plain C through a whole life cycle, from task and file block to a record
   found by its key, and returns 1 if the lookup fails or finds another record. */
int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : ".";
  unsigned char path[68] = {0};
  /* Strings are passed with their length in the first byte, so DEMO starts with 4. */
  const unsigned char name[] = {4, 'D', 'E', 'M', 'O'};
  const unsigned char keys[] = {2, 10, 0};
  const unsigned char key[] = {5, 'H', 'E', 'L', 'L', 'O'};
  char record[16] = "hello, world";
  TaskHandle task;
  FileBlockHandle fb;
  int32_t n = 0, found = 0;
  path[0] = (unsigned char)strlen(dir);
  memcpy(path + 1, dir, path[0]);
  BTNEWTASK(&task, path, 0);
  BTNEWFILEBLOCK(&fb, task, name, (int16_t)sizeof record, 1, keys);
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  BTADDREC(fb, &n, record);
  BTADDKEY(fb, 1, n, key);
  BTFINDKEY(fb, 1, &found, key);
  if (!BTOK() || found != n) {
    printf("failed: %s\n", KestroErrorName(BTERROR()));
    return 1;
  }
  BTCLOSEFILEBLOCK(fb);
  BTDISPOSETASK(&task);
  printf("found record %d\n", (int)found);
  return 0;
}
