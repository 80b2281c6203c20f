// quorvane-sync: keeps the server-side code graph of this machine's repositories up to date.
#include <cstdio>
#include <cstring>

#include "qv_version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
    std::printf("quorvane-sync %s\n", QV_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Error: the command line is not built yet\n");
  return 1;
}
