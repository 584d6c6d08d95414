// kvcheck: how kv reads a board's configuration, what `kv /S` would change
// now, and what it changed. Built on kv's own configuration reader, record
// fields, level rules and ranking, so that it cannot disagree with kv.
#pragma once

#include "commit/commit.h"
#include "platform/platform.h"

#include <string>
#include <vector>

// What a check found; the exit status follows from it.
struct CheckReport {
    std::vector<std::string> warnings;   // each one line, without the line end
    std::string kv_error;                // the message kv would stop with, or empty
    std::string stop_reason;             // why, in the system's terms and the sysop's
    std::string unreadable;              // a file kvcheck itself cannot read, and why
    bool moves_users_wrongly = false;    // a warning says /S would probably move
                                         // users the sysop does not mean to
    std::string not_users_file;          // the users file does not look like the board's
                                         // (a warning says why): what to check; empty when it does
    long moving = -1;                    // the dry run: users /S would move now (-1: no
    long users_read = 0;                 // dry run), of the users it read
    std::string config_file;             // the configuration check_configuration read
    std::string users_file;              // ... and the users file it names
    bool quiet = false;                  // -q: the tables are not printed
};

// Reads the configuration as kv does, writes the settings kv will use to
// standard output and notes what is probably a mistake. False when kv
// would stop on it (report.kv_error says how).
bool check_configuration(const char *config_path, CheckReport &report);

// After check_configuration: each way a run of kv /T /S /U could stop
// now, checked in the order the run would meet it; the first one found
// is the report's kv_error.
void foresee_stops(CheckReport &report);

// After check_configuration: runs the scan and the level rules of /S on
// the users file as it is now and writes every change they would make.
void list_dry_run(CheckReport &report);

// How many levels /S would change in `users` now, as the dry run counts
// them; -1 when the file cannot be read.
long count_level_changes(const std::string &users);

// Writes the level changes from `old_name` to `new_name`, with the rule
// that gives each when `with_rules` (after check_configuration), and says
// so when the files differ in anything else.
void list_changes(const char *old_name, const char *new_name, bool with_rules, CheckReport &report);

// Writes the level changes of the last /S run, read one at a time by
// undo_look_next, as the table above shows them: the records as
// `backup_name` holds them (what the run read), with the level
// `users_name` holds now and what an undo does with it, by
// level_word_fate: puts the level before back (the record still holds
// the level the run set), finds it back already, or keeps a level changed
// since; without the backup, the records as `users_name` holds them.
// After read_config and undo_look.
void list_put_back(const char *backup_name, const char *users_name, CheckReport &report);

// True when two names from the configuration spell the same file: equal,
// but for a leading "./".
bool same_name(const std::string &a, const std::string &b);

// Why kv, as this process, cannot read the file `name`, in the system's
// terms and the sysop's; a missing relative name is looked for beside the
// configuration file `config` too.
std::string why_unreadable(const char *name, const std::string &config);


// Writes kvcheck's tables to standard output, unless -q (`quiet`) asked
// for the warnings and the reason of a stop alone.
void print(bool quiet, const std::string &text);

// A name from the users file as the terminal shows it: code page 437
// converted where the locale's character set is UTF-8 (out_print then
// shows control characters as '?'); and its width in characters.
std::string readable_name(const std::string &cp437);
size_t readable_width(const std::string &text);

// "kv, running as NAME," as this process now is (after the step-down), for
// a reason; and a user's account name, or "user N" when it has none.
std::string running_as();
std::string owner_name(unsigned user);

// A line of the program's output, formatted as printf would.
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
