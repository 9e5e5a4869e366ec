#include "cmd/entry.h"

#include <cstdio>

namespace kelm::cmd {

int Main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("kelm: command tree not built yet\n", stderr);
  return 1;
}

}  // namespace kelm::cmd
