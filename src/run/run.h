// One processing run: configuration, the /S backup and new users file,
// the passes over the users file in their fixed order, the reports.
#pragma once

#include <string>

// The switches of the command line, each 0 or 1.
struct RunOptions {
    int top_uploaders;     // /T: calculate top uploaders
    int security_levels;   // /S: calculate new security levels
    int users_list;        // /U: generate users list
};

// Performs the whole run; returns only after it completed.
void process_users_file(const char *config_path, const RunOptions &options);

// The users file name with its extension replaced by, or without one
// followed by, ".BAK".
std::string make_backup_name(const std::string &users_file_name);

// True when a run with these switches ranks the top uploaders before
// its other passes: for /T, and for /S when top uploaders get a level.
bool run_ranks_top_uploaders(const RunOptions &options);

// The exit status of a completed run: 0, or 2 after a report failure.
int completed_run_status();

// The message of a full table of held files, after "KV: ". A run holds
// far fewer files than the table has room for: this is a fault of kv
// itself, never of the board.
const char *const HELD_TABLE_FULL = "Internal error: too many files held";

// Ends the program (status 1) for a full table of held files.
[[noreturn]] void stop_for_full_table();

// Guards `name` against the reports (file_guard), or ends the program
// when the table of held files is full.
void guard_against_reports(const char *name);
