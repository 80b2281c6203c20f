// quorvane-cli: command-line client of the code graph.
#include <cstdio>

int main() {
  std::fprintf(stderr, "quorvane: the graph client is not built yet\n");
  return 1;
}
