// The change list of a /S run, as its redo journal and, once committed,
// as the list of what the run changed: the file format and its checks.
// Host-neutral bytes only; the files themselves are written and read by
// replacement.cpp.
#pragma once

#include "platform/host.h"

#include <vector>

// What a change list is; a file's kind is one aligned word, outside its
// checksum, so that a journal becomes a committed list by one small write.
enum ChangeListKind {
    CHANGES_REDO_JOURNAL = 1,    // a /S run's journal: redo it
    CHANGES_COMMITTED = 2,       // what the last committed /S run changed
    CHANGES_UNDO_JOURNAL = 3     // an undo's journal; under the list's name, a spent list
};

struct ChangeListHeader {
    uint32_t kind;
    FileIdentity users;          // the users file the words are in
    FileIdentity snapshot;       // the backup copy the old levels are from
    uint32_t count;              // entries
};

const int CHANGE_LIST_HEADER_SIZE = 64;
const int CHANGE_ENTRY_SIZE = 8;
const int CHANGE_KIND_OFFSET = 12;

// The whole file for `header` and `changes`: header, then the entries.
void encode_change_list(const ChangeListHeader &header, const std::vector<LevelChange> &changes,
                        std::vector<unsigned char> &bytes);

// The kind word as it is stored at CHANGE_KIND_OFFSET.
void encode_change_kind(uint32_t kind, unsigned char word[4]);

// True when `bytes` is a whole, valid change list (magic, version, size
// and checksum); fills `header` and `changes`.
bool decode_change_list(const std::vector<unsigned char> &bytes, ChangeListHeader &header,
                        std::vector<LevelChange> &changes);

// The same checks a piece at a time, for a list read in blocks: the
// header of a file of `size` bytes (magic, version, kind and size, not
// the checksum); the checksum begun on the header, continued over the
// entries in their order and compared with the one the header holds; one
// entry.
bool decode_change_header(const unsigned char bytes[CHANGE_LIST_HEADER_SIZE], uint64_t size,
                          ChangeListHeader &header);
uint64_t change_list_checksum_begin(const unsigned char header[CHANGE_LIST_HEADER_SIZE]);
uint64_t change_list_checksum_add(uint64_t checksum, const unsigned char *entries, size_t size);
bool change_list_checksum_matches(const unsigned char header[CHANGE_LIST_HEADER_SIZE], uint64_t checksum);
void decode_change_entry(const unsigned char entry[CHANGE_ENTRY_SIZE], LevelChange &change);
