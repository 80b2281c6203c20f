// quorvane-sync: keeps the server-side code graph of this machine's repositories up to date.
#include "bin/quorvane-sync/cli/dispatch.hpp"

int main(int argc, char** argv) { return dispatch::main(argc, argv); }
