// quorvane-cli: command-line client of the code graph, and its MCP stdio bridge.
#include <string>
#include <vector>

#include "bin/quorvane-cli/driver.hpp"

int main(int argc, char** argv) { return driver::main(std::vector<std::string>(argv, argv + argc)); }
