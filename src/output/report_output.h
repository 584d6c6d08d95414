// Reports written whole, and what no report may be written over: the
// files the run holds or guards, the configuration, a file with a NUL
// byte in its first 4,096 bytes, a report's temporary.
#pragma once

#include "platform/platform.h"

#include <string>
#include <vector>

// Opens a report for writing. Refuses (nullptr) a file that this process
// holds open as a binary file or guards, so that a report never
// overwrites one, anything but a regular file, a link that
// FOLLOW_OWNED_LINKS does not allow, a file with a NUL byte in its first
// 4,096 bytes (no report holds one) and a name of a report's temporary.
// The report is written under a temporary name beside the file and takes
// its place only when text_close finds it whole; where it cannot be
// replaced so, the file itself is emptied and written.
TextStream *text_open_write(const char *name);

// What text_open_write would make of the report `name` now, decided as it
// decides but without opening anything for writing.
enum ReportVerdict {
    REPORT_WOULD_OPEN,           // it would be written (where its directory lets it)
    REPORT_GUARDED,              // a file the run holds or guards (users file, backup, trailer ...)
    REPORT_TEMPORARY_NAME,       // a name of a report's temporary
    REPORT_UNWRITABLE,           // not a regular file, a link kv does not follow, not writable
    REPORT_BINARY_DATA           // a NUL byte in its first 4,096 bytes
};
ReportVerdict text_report_verdict(const char *name);

// True when `name` would lead to the report being written on `report`,
// which has no file of its own yet (another spelling of its name); with
// no `report` yet, to the report a run would write as `report_name`.
bool text_is_report_name(TextStream *report, const char *report_name, const char *name);

// A report is written under its name with this suffix, beside it, until
// it is complete; no report is written under such a name.
extern const char *const REPORT_TEMPORARY_SUFFIX;
bool text_is_temporary_name(const char *name);   // ends in it, in any letter case

// True when the existing file `name` holds a NUL byte in its first 4,096
// bytes, as far as they can be read: no report does, so text_open_write
// writes no report over it.
bool file_holds_binary_data(const char *name);

// Removes the temporaries that runs stopped by a kill or a power cut left
// beside the report `report_name`, found by their pattern: only regular
// files of this user with one link, and none another run is writing.
void text_remove_leftover_temporary(const char *report_name);

// The temporaries stopped runs left beside the report `report_name` (its
// name, a unique part, the suffix), none when there are none; for each,
// `removable` tells that the next run removes it (as
// text_remove_leftover_temporary would). Decides without acting.
std::vector<std::string> text_leftover_temporaries(const char *report_name, std::vector<bool> &removable);
// True when a run would write the report `name` in place because no
// temporary can be created or locked beside it (a folder this user may
// not add to, a file system without record locks), though the report
// itself can be written.
bool text_report_lacks_temporary(const char *name);

// Guards the name `name` (which need not exist) against text_open_write,
// whatever file comes to have it. False when the guard table is full.
bool file_guard_name(const char *name);

// Guards the file `name` as it now stands on disk (if it exists) against
// text_open_write, as if this process held it open. False when the
// guard table is full.
bool file_guard(const char *name);
