// The journal as it streams to its file. The file holds, from its start:
// nothing (no header yet) where the header goes, the entries written so
// far, and after journal_finish what follows the last entry; only
// journal_write_head makes it a whole journal, so that a run stopped
// before then leaves a journal no run redoes.
#include "commit/journal_stream.h"

#include "platform/host.h"

#include <cstdint>
#include <cstring>

namespace {

const uint32_t BUFFER_ENTRIES = 4096;        // 48 KB of entries at a time

struct JournalStream {
    FileHandle file;
    ChangeListWriter writer;
    uint32_t buffered;           // entries in `buffer`, not yet written
    int64_t last_record;         // of the last entry added, -1 before the first
    bool failed;                 // a write failed, or records did not rise: the journal is not to be made whole
};
JournalStream stream = {NO_FILE, {}, 0, -1, false};
unsigned char buffer[BUFFER_ENTRIES * CHANGE_ENTRY_MOST_BYTES + CHANGE_LIST_TAIL_BYTES];
unsigned char window[BUFFER_ENTRIES * CHANGE_ENTRY_MOST_BYTES]; // entries read back

int64_t offset_of(uint64_t entry)
{
    return stream.writer.entries_at + int64_t(entry) * stream.writer.entry_size;
}

// Writes `size` bytes at `offset`; a failure is remembered.
void write_out(const unsigned char *bytes, int64_t size, int64_t offset)
{
    if (stream.failed || size == 0)
        return;
    stream.failed = fail_for_tests("write") || !host_write_at(stream.file, bytes, size, offset);
}

// Writes the buffered entries after those written; they are under the
// checksum already.
void flush()
{
    uint32_t first = stream.writer.count - stream.buffered;
    write_out(buffer, int64_t(stream.buffered) * stream.writer.entry_size, offset_of(first));
    stream.buffered = 0;
}

// Reads the `count` entries from entry `first` into `window`.
bool read_back(uint64_t first, uint32_t count)
{
    int64_t size = int64_t(count) * stream.writer.entry_size;
    return host_read_at(stream.file, window, size, offset_of(first)) == size;
}

// The checksum of the entries as the file holds them, read from the
// start.
void sum_again(uint32_t count)
{
    change_list_write_begin(stream.writer.header, stream.writer);
    for (uint32_t first = 0; first < count && !stream.failed;) {
        uint32_t part = count - first < BUFFER_ENTRIES ? count - first : BUFFER_ENTRIES;
        stream.failed = !read_back(first, part);
        change_list_write_add(stream.writer, window, part);
        first += part;
    }
}

} // namespace

void journal_begin(FileHandle file, const ChangeListHeader &header)
{
    ChangeListHeader kept = header;   // `header` may be the stream's own
    stream = JournalStream{file, {}, 0, -1, false};
    change_list_write_begin(kept, stream.writer);
}

void journal_add(const LevelChange &change)
{
    // Records that do not rise would make a journal no run reads: it is
    // failed before its header rather than found so after it.
    stream.failed = stream.failed || int64_t(change.record) <= stream.last_record;
    stream.last_record = int64_t(change.record);
    unsigned char *entry = buffer + size_t(stream.buffered) * size_t(stream.writer.entry_size);
    encode_change_entry(stream.writer, change, entry);
    change_list_write_add(stream.writer, entry, 1);
    if (++stream.buffered == BUFFER_ENTRIES)
        flush();
}

// From the end backwards: each entry, the file's or a late one, goes to
// its place in the merged order, the higher record first. An entry of
// the file moves up by the late ones still to come, so it is written
// only above where the entries not yet read lie.
void journal_merge(const LevelChange *late, size_t count)
{
    flush();
    uint32_t total = stream.writer.count + uint32_t(count);
    if (count > 0 && int64_t(late[count - 1].record) > stream.last_record)
        stream.last_record = int64_t(late[count - 1].record);
    uint32_t kept = stream.writer.count;     // the file's entries not yet moved: [0, kept)
    uint32_t read_from = kept;               // `window` holds [read_from, ...) of them
    uint64_t place = uint64_t(kept) + count; // the merged entries from `place` on are made
    uint32_t made = 0;                       // of them in `buffer`, at its end
    int64_t above = int64_t(UINT32_MAX) + 1; // the record of the entry last made
    size_t size = size_t(stream.writer.entry_size);
    while (count > 0 && !stream.failed) {
        if (kept > 0 && kept == read_from) {
            read_from = kept > BUFFER_ENTRIES ? kept - BUFFER_ENTRIES : 0;
            stream.failed = !read_back(read_from, kept - read_from);
            continue;
        }
        if (made == BUFFER_ENTRIES) {
            write_out(buffer, int64_t(made * size), offset_of(place));
            made = 0;
        }
        unsigned char *entry = buffer + (BUFFER_ENTRIES - 1 - made) * size;
        const unsigned char *theirs = kept > 0 ? window + (kept - 1 - read_from) * size : nullptr;
        if (theirs && change_entry_record(theirs) > late[count - 1].record) {
            memcpy(entry, theirs, size);
            kept--;
        } else
            encode_change_entry(stream.writer, late[--count], entry);
        // A late record already added, or late ones that do not rise,
        // fail the journal as journal_add does.
        stream.failed = stream.failed || int64_t(change_entry_record(entry)) >= above;
        above = int64_t(change_entry_record(entry));
        made++;
        place--;
    }
    // The file's entries below stay where they are: the highest of them
    // must lie below the last entry made.
    if (kept > 0 && !stream.failed)
        stream.failed = !read_back(kept - 1, 1) || int64_t(change_entry_record(window)) >= above;
    write_out(buffer + (BUFFER_ENTRIES - made) * size, int64_t(made * size), offset_of(place));
    sum_again(total);
}

void journal_restart()
{
    stream.failed = stream.failed || host_seek(stream.file, 0) != 0 || !host_empty_file(stream.file);
    bool failed = stream.failed;
    journal_begin(stream.file, stream.writer.header);
    stream.failed = failed;
}

uint32_t journal_count()
{
    return stream.writer.count;
}

bool journal_failed()
{
    return stream.failed;
}

// The last entries and the tail go out in one write.
bool journal_finish()
{
    uint32_t first = stream.writer.count - stream.buffered;
    unsigned char *tail = buffer + size_t(stream.buffered) * size_t(stream.writer.entry_size);
    int tail_size = change_list_write_end(stream.writer, tail);
    write_out(buffer, int64_t(stream.buffered) * stream.writer.entry_size + tail_size, offset_of(first));
    stream.buffered = 0;
    return !stream.failed;
}

bool journal_write_head()
{
    write_out(stream.writer.head, stream.writer.entries_at, 0);
    return !stream.failed;
}
