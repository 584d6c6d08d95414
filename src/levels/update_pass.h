// The one pass over the users file: the backup copy of a /S run, the
// new security levels, the top-uploader ranking and the users list, all
// from one read of each record.
#pragma once

#include "commit/commit.h"
#include "platform/platform.h"
#include "users/user_record.h"

// What the pass does with each record besides reading it.
struct PassWork {
    bool levels;                 // notes every level that changes for the commit
    bool ranks;                  // ranks the top uploaders
    TextStream *list;            // writes its line of the users list (its header and trailer are the caller's)
};

// Reads every record once: with `held`, the held users file through the
// commit's copy, whose failure it returns; else `input` from its first
// record.
CommitStatus run_the_pass(const UsersFile &input, bool held, const PassWork &work);

// After a pass with `levels`, once the ranking is complete: notes the
// changes of the records whose level waited for it. Beyond the records
// that can wait, every change is noted again from a second read of
// `input`, the backup copy.
void note_waiting_changes(const UsersFile &input);

// Writes the users list's lines from `input`, read from its first
// record: for a list the pass could not write.
void write_list_lines(const UsersFile &input, TextStream *list);
