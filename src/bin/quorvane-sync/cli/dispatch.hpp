#pragma once
// The spine of every quorvane-sync process: parse the command line once, run the one command
// it names, and turn a failure into the error report and exit status 1.

#include <string>

#include "bin/quorvane-sync/cli/surface.hpp"
#include "util/result.hpp"

namespace dispatch {

// The process: parse (help and version exit 0, a refused line exits 2), run, report.
int main(int argc, char** argv);

// Runs one parsed command. Commands that end the process with a status of their own do so here.
qv::Result<void> run(const cli::Cli& cli);

// "Error: {message}" and one "  caused by: {cause}" line per cause, in chain order, each text
// as the user should read it, every line ending with a newline.
std::string error_report(const qv::Error& error);

}  // namespace dispatch
