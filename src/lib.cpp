#include "lib.h"

#include <cstdio>
#include <cstdlib>

namespace kindrell {

void run(int, char**) {
  std::fprintf(stderr, "Kindrell " KINDRELL_VERSION ": host not built yet\n");
  std::exit(1);
}

}  // namespace kindrell
