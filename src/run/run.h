// One processing run: configuration, the /S backup copy and its commit,
// the passes over the users file in their fixed order, the reports.
#pragma once

#include "platform/platform.h"

#include <string>

// The switches of the command line, each 0 or 1.
struct RunOptions {
    int top_uploaders;     // /T: calculate top uploaders
    int security_levels;   // /S: calculate new security levels
    int users_list;        // /U: generate users list
};

// Performs the whole run, in the order of the run's table (steps.h);
// returns only after it completed, with its exit status: 0, or 2 after a
// report failure.
int process_users_file(const char *config_path, const RunOptions &options);

// Guards against every report of the run the files no report may
// overwrite, whatever name it is given: the configuration, the trailer as
// the run finds it, the users file, its backup and the names of /S. A
// guard table too small for them is the refusal returned.
RefusalResult guard_files_of_the_run(const char *config_path, const std::string &users_file_name,
                                     const std::string &backup_name);

// The users file name with its extension replaced by, or without one
// followed by, ".BAK".
std::string make_backup_name(const std::string &users_file_name);

// True when a run with these switches ranks the top uploaders before
// its other passes: for /T, and for /S when top uploaders get a level.
bool run_ranks_top_uploaders(const RunOptions &options);
