// The collector's command line. Without arguments the collector serves the
// agent; --version, --help and --check answer on standard output and end
// the program, and anything else is a usage error.
#ifndef CPCI_COLLECTOR_COMMANDLINE_H_
#define CPCI_COLLECTOR_COMMANDLINE_H_

// Handles `argv`. Returns false when there are no arguments (the collector
// goes on to serve); otherwise does what they ask and returns true with
// the program's exit status in *status: 0 for --version and --help, 0 or
// 1 for --check (1 when a check failed), 2 for a usage error.
bool gm_handle_arguments(int argc, char** argv, int* status);

// Checks, connecting to nothing, what the collector needs to serve:
// VORNEHOME, the script (there and executable), the cache directory (there
// and writable) and the GM_ settings, writing one line per finding to
// standard output. Returns 0 when all is well, else 1.
int gm_check_setup();

#endif  // CPCI_COLLECTOR_COMMANDLINE_H_
