#pragma once

namespace tarnwick {

// The whole process: prepares it, checks the command line, answers --help and --version on
// standard output (status 0), or runs the relay until it fails and reports. Returns the exit
// status; a fatal stop aborts instead.
int processEntry(int argc, char** argv);

} // namespace tarnwick
