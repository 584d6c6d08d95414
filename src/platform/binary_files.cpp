// Binary files on every host: the files the run holds, which the
// program's end closes; whether two names are one
// entry; and whole reads and writes, the same for every file.
#include "platform/host.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace {

// The same letters, ASCII case folded.
bool same_letters(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct HeldFile {
    FileHandle file;
    FileIdentity identity;
};
const int MAX_HELD = 16;         // more than a run holds at once
HeldFile held_files[MAX_HELD];
int held_count = 0;
void (*at_close)() = nullptr;  // what close_held_files runs first

// Records a file; false when the table is full.
bool hold(FileHandle file, const FileIdentity &identity)
{
    if (held_count == MAX_HELD)
        return false;
    held_files[held_count++] = HeldFile{file, identity};
    return true;
}

// A read may deliver fewer bytes than asked for (network and FUSE file
// systems do); only a read that delivers none is the end of the file.
int64_t read_whole(FileHandle file, void *buffer, int64_t size, int64_t offset)
{
    char *bytes = static_cast<char *>(buffer);
    int64_t done = 0;
    while (done < size) {
        int64_t got = host_read_some(file, bytes + done, size - done, offset < 0 ? -1 : offset + done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

} // namespace

RefusalResult file_tables_refusal()
{
    RefusalResult refusal;
    if (held_count == MAX_HELD || host_streams_full())
        refusal.kind = REFUSED_TABLE_FULL;
    return refusal;
}

int64_t host_read(FileHandle file, void *buffer, int64_t size)
{
    return read_whole(file, buffer, size, -1);
}

int64_t host_read_at(FileHandle file, void *buffer, int64_t size, int64_t offset)
{
    return read_whole(file, buffer, size, offset);
}

ScratchBuffers scratch;

bool host_copy_through_buffer(FileHandle from, FileHandle to, int64_t offset, int64_t size)
{
    char *block = scratch.copy;
    while (size > 0) {
        int64_t want = size < int64_t(sizeof scratch.copy) ? size : int64_t(sizeof scratch.copy);
        int64_t got = host_read_at(from, block, want, offset);
        if (got != want || !host_write_at(to, block, got, offset))
            return false;
        offset += got;
        size -= got;
    }
    return true;
}

bool same_identity(const FileIdentity &a, const FileIdentity &b)
{
    return a.device == b.device && a.index == b.index;
}

// One file in one directory is one entry, unless the file has other
// names and the two spellings are not the same letters (the board's
// names may fold case).
bool file_is_same_entry(const char *name, const char *other)
{
    EntryFacts a, b;
    if (!host_entry_facts(name, true, a) || !host_entry_facts(other, false, b))
        return false;
    if (!same_identity(a.file, b.file) || !same_identity(a.directory, b.directory))
        return false;
    return a.names == 1 || same_letters(a.base, b.base);
}

bool remember_held(FileHandle file)
{
    FileIdentity identity;
    return !host_identity_of_file(file, identity) || hold(file, identity);
}

bool is_held_identity(const FileIdentity &identity)
{
    for (int i = 0; i < held_count; i++)
        if (same_identity(held_files[i].identity, identity))
            return true;
    return false;
}

void file_at_close(void (*remove_unfinished)())
{
    at_close = remove_unfinished;
}

// What an unfinished run left is removed first, while the run still holds
// the users file: no next run can have begun its own.
void close_held_files()
{
    if (at_close)
        at_close();
    while (held_count > 0) {
        FileHandle file = held_files[--held_count].file;
        if (file != NO_FILE)
            host_close(file);
    }
}

FileHandle file_open_read(const char *name)
{
    FileHandle file = host_open_shared(name);
    if (file != NO_FILE && !remember_held(file)) {
        host_close(file); // a file the run could not record is not opened
        return NO_FILE;
    }
    return file;
}

int64_t file_read(FileHandle file, void *buffer, int64_t size)
{
    hold_first_read_for_tests();
    if (fail_for_tests("read"))
        return -1;
    return host_read(file, buffer, size);
}

int64_t file_write(FileHandle file, const void *buffer, int64_t size)
{
    return host_write_all(file, buffer, size) ? size : -1;
}

int file_seek(FileHandle file, int64_t offset)
{
    return host_seek(file, offset);
}

int file_close(FileHandle file)
{
    for (int i = 0; i < held_count; i++) {
        if (held_files[i].file == file) {
            held_files[i] = held_files[--held_count];
            break;
        }
    }
    return host_close(file);
}
