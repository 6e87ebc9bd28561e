// Prints the copy pool's worker count and whether it is on, as the pool sees
// its process (CPU affinity, TOVI_COPY_THREADS).
#include <cstdio>

#include "shim/copy_pool.h"

int main() {
  std::printf("%u %d\n", ToviCopy::WorkerCount(), ToviCopy::Enabled() ? 1 : 0);
  return 0;
}
