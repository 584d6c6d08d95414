// A journal written as its entries come: through a small buffer, in the
// order of their records, its header last. Used by level_commit.cpp for a
// /S run's journal and an undo's; host-neutral apart from the file it is
// given.
#pragma once

#include "commit/change_list.h"

// Begins the journal in `file`, empty and just created, for `header`
// (an undo's of version 1 gives its count there).
void journal_begin(FileHandle file, const ChangeListHeader &header);

// Adds one entry, whose record is above the last one's; a full buffer
// goes to the file. A failed write is remembered for journal_finish.
void journal_add(const LevelChange &change);

// Merges `count` entries, rising and for records none of the added ones
// is for, into those added, in record order: the journal is rewritten
// from the first record they precede, from its end backwards, so that
// only the two buffers are held, and then read once for its checksum.
void journal_merge(const LevelChange *late, size_t count);

// Forgets every entry added, so that all can be added again.
void journal_restart();

// Entries added (or merged) so far.
uint32_t journal_count();

// True once a write or a read of the journal failed, or its records did
// not rise: the journal is not to be made whole, whatever its count.
bool journal_failed();

// Writes what the buffer holds and what follows the last entry: all but
// the header. False when a write failed.
bool journal_finish();

// Writes the header: with it the journal is whole. False when it failed.
bool journal_write_head();
