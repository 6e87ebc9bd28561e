/* A small program whose executable segments the shader-seed test hashes. */
#include <stdio.h>

int main(int argc, char **argv) {
  printf("%d %s\n", argc, argv[0]);
  return 0;
}
