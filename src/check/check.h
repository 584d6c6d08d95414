// kvcheck: how kv reads a board's configuration, what `kv /S` would change
// now, and what it changed. Built on kv's own configuration reader, record
// fields, level rules and ranking, so that it cannot disagree with kv.
#pragma once

#include <string>
#include <vector>

// What a check found; the exit status follows from it.
struct CheckReport {
    std::vector<std::string> warnings;   // each one line, without the line end
    std::string kv_error;                // the message kv would stop with, or empty
};

// Reads the configuration as kv does, writes the settings kv will use to
// standard output and notes what is probably a mistake. False when kv
// would stop on it (report.kv_error says how).
bool check_configuration(const char *config_path, CheckReport &report);

// After check_configuration: runs the scan and the level rules of /S on
// the users file as it is now and writes every change they would make.
void list_dry_run(CheckReport &report);

// After check_configuration: writes the level changes from `old_name` to
// `new_name`, with the rule that gives each, and says so when the files
// differ in anything else.
void list_changes(const char *old_name, const char *new_name, CheckReport &report);

// The users file that check_configuration found named.
const std::string &checked_users_file();

// A line of the program's output, formatted as printf would.
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
