// The command line: switches, the configuration file name and the usage text.
#pragma once

#include "run/run.h"

// Reads the switches and the configuration file name ("KV.CFG" when none
// is given). Ends the program with status 1 on an unknown switch, and
// through print_usage when there is no switch at all.
void parse_command_line(int count, char **arguments, RunOptions &options, const char *&config_path);

// Writes the usage text and ends the program with status 1.
[[noreturn]] void print_usage();
