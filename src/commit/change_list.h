// The change list of a /S run, as its redo journal and, once committed,
// as the list of what the run changed: the file format and its checks.
// Host-neutral bytes only; the files themselves are written and read by
// level_commit.cpp.
#pragma once

#include "commit/commit.h"
#include "platform/host.h"

#include <vector>

// What a change list is. The kind lies inside the checksum: a journal
// becomes the committed list by its rename alone, so under the list's
// name a redo journal is the list of a committed run.
enum ChangeListKind {
    CHANGES_REDO_JOURNAL = 1,    // a /S run's journal: redo it
    CHANGES_COMMITTED = 2,       // what the last committed /S run changed (written by version 1 only)
    CHANGES_UNDO_JOURNAL = 3     // an undo's journal; under the list's name, a spent list
};

const uint32_t CHANGE_LIST_VERSION_1 = 1; // the released format: no check of the records
const uint32_t CHANGE_LIST_VERSION = 2;   // each entry checks the name of its record

struct ChangeListHeader {
    uint32_t kind;
    FileIdentity users;          // the users file the words are in
    FileIdentity snapshot;       // the backup copy the old levels are from
    uint32_t count;              // entries
    uint32_t version;            // written: 1 as the release did, anything else the current format
};

// Bytes of a list of `count` entries in the current format.
int64_t change_list_size(int64_t count);

// The whole file for `header` and `changes`: the current format, or
// version 1 when header.version says so.
void encode_change_list(const ChangeListHeader &header, const std::vector<LevelChange> &changes,
                        std::vector<unsigned char> &bytes);

// True when `bytes` is a whole, valid change list of either version
// (magic, version, kind, size, count, checksum, records rising); fills
// `header` and `changes`. A version-1 list's entries have no name check.
bool decode_change_list(const std::vector<unsigned char> &bytes, ChangeListHeader &header,
                        std::vector<LevelChange> &changes);

// The same checks a block at a time, for a list read in little memory:
// begun on the file's first bytes (CHANGE_LIST_HEAD_BYTES, or all of a
// shorter file) and its size, which give the header and where the entries
// lie; each block of whole entries added in their order; ended on the
// bytes after the last entry. Then each entry decodes on its own.
const int CHANGE_LIST_HEAD_BYTES = 64;
const int CHANGE_ENTRY_MOST_BYTES = 12;     // the longer of the two versions' entries
struct ChangeListCheck {
    uint32_t version;
    int64_t entries_at;          // offset of the first entry
    int entry_size;              // bytes of one entry
    int64_t tail_at;             // offset of what follows the last entry
    uint64_t sum;                // the checksum so far
    uint64_t stored_sum;         // version 1: the checksum its header holds
    uint32_t seen;               // entries added
    int64_t last_record;         // of the last entry added
    bool falls;                  // an entry's record did not rise
};
bool change_list_check_begin(const unsigned char *head, int64_t head_size, int64_t size, ChangeListHeader &header,
                             ChangeListCheck &check);
void change_list_check_add(ChangeListCheck &check, const unsigned char *entries, uint32_t count);
bool change_list_check_end(const ChangeListCheck &check, const unsigned char *tail, int64_t tail_size);
void decode_change_entry(const ChangeListCheck &check, const unsigned char *entry, LevelChange &change);
// The record an entry of either version is for.
uint32_t change_entry_record(const unsigned char *entry);

// Writing a list a block at a time, so that a list of any length is
// written in little memory: begun on the header (version 1 needs its
// count there), each block of encoded entries added in their order,
// ended on the bytes that follow the last entry. The bytes before the
// entries are kept in `head`, to be written last: version 1's checksum
// lies in them, and a journal's header is what makes it whole.
const int CHANGE_LIST_TAIL_BYTES = 8;
struct ChangeListWriter {
    ChangeListHeader header;
    int64_t entries_at;          // offset of the first entry, and the bytes of `head`
    int entry_size;              // bytes of one entry
    uint64_t sum;                // the checksum so far
    uint32_t count;              // entries added
    unsigned char head[CHANGE_LIST_HEAD_BYTES];
};
void change_list_write_begin(const ChangeListHeader &header, ChangeListWriter &writer);
void encode_change_entry(const ChangeListWriter &writer, const LevelChange &change, unsigned char *entry);
void change_list_write_add(ChangeListWriter &writer, const unsigned char *entries, uint32_t count);
// Fills `tail` with what follows the entries and returns its size; a
// version-1 head gets its checksum.
int change_list_write_end(ChangeListWriter &writer, unsigned char *tail);
