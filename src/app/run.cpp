#include "app/run.h"

#include <cstdio>

namespace tq {

int run(int, char**) {
  std::printf("%s\n", TQ_VERSION);
  return 0;
}

}  // namespace tq
