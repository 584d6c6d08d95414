// Reads of the users file, served from large blocks read ahead, as a disk
// cache would serve them: the passes still ask for one chunk at a time,
// but the disk sees transfers of half a megabyte. A read that needs a block
// that cannot be read fails just as the chunk's own read would have.
#include "platform/host.h"

#include <cstring>

namespace {

const size_t BLOCK_SIZE = 512 * 1024;
const size_t DIRECT_BELOW = 4096;  // smaller reads (one record) go straight to the file

struct ReadAhead {
    FileHandle file;
    int64_t start;                 // file offset of block[0]
    size_t fill;                   // bytes of the block read
    int64_t position;              // where the program's next read begins
};
ReadAhead ahead = {NO_FILE, 0, 0, 0};
char block[BLOCK_SIZE];

// Copies what the block holds from the current position; the count copied.
size_t take_from_block(char *out, size_t size)
{
    if (ahead.position < ahead.start || ahead.position >= ahead.start + int64_t(ahead.fill))
        return 0;
    size_t offset = size_t(ahead.position - ahead.start);
    size_t part = ahead.fill - offset < size ? ahead.fill - offset : size;
    memcpy(out, block + offset, part);
    ahead.position += int64_t(part);
    return part;
}

// Reads into `out` at the current position, straight from the file.
long read_at_position(void *out, size_t size)
{
    if (host_seek(ahead.file, ahead.position) != 0)
        return -1;
    long got = host_read(ahead.file, out, size);
    if (got > 0)
        ahead.position += got;
    return got;
}

long read_ahead(char *out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        size_t taken = take_from_block(out + done, size - done);
        done += taken;
        if (taken > 0)
            continue;
        long got;
        if (size < DIRECT_BELOW) {
            got = read_at_position(out + done, size - done);
            if (got > 0)
                done += size_t(got);
        } else {
            // A new block where the program reads; at the end of the file
            // the last block stays, for the records read back after a pass.
            int64_t at = ahead.position;
            ahead.fill = 0;
            got = read_at_position(block, BLOCK_SIZE);
            ahead.position = at; // the block is taken from at the next turn
            if (got > 0) {
                ahead.start = at;
                ahead.fill = size_t(got);
            }
        }
        if (got < 0)
            return -1; // this chunk needed the block that could not be read
        if (got == 0 || size < DIRECT_BELOW)
            break;
        if (size_t(got) < BLOCK_SIZE) // the end of the file: this read asks no further
            return long(done + take_from_block(out + done, size - done));
    }
    return long(done);
}

} // namespace

void read_ahead_for(FileHandle file)
{
    // The file read ahead until now is read directly from here on, from
    // where the program had got to in it.
    if (ahead.file != NO_FILE)
        host_seek(ahead.file, ahead.position);
    ahead = ReadAhead{file, 0, 0, 0};
}

void end_read_ahead(FileHandle file)
{
    if (file == ahead.file)
        ahead = ReadAhead{NO_FILE, 0, 0, 0};
}

int file_seek(FileHandle file, int64_t offset)
{
    if (file != ahead.file)
        return host_seek(file, offset);
    if (offset < 0)
        return -1;
    ahead.position = offset;
    return 0;
}

long file_read(FileHandle file, void *buffer, size_t size)
{
    if (is_held_file(file)) {
        hold_first_read_for_tests();
        if (fail_for_tests("read"))
            return -1;
    }
    if (file != ahead.file)
        return host_read(file, buffer, size);
    return read_ahead(static_cast<char *>(buffer), size);
}
