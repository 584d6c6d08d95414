// Text output gathered beneath the streams' buffers: a stream still fills
// its own buffer (the users list's 8,192 bytes) and flushes it whole, but
// the file gets the flushes in writes of a quarter megabyte, as the users
// file gets its chunks.
#include "platform/host.h"

#include <cstring>

namespace {

const size_t GATHER_SIZE = 256 * 1024;

struct GatheredOutput {
    FileHandle file;             // whose bytes the buffer holds; NO_FILE when none
    size_t fill;
    bool failed;                 // a write of them failed: the file misses bytes
};
GatheredOutput gathered = {NO_FILE, 0, false};
char gathered_bytes[GATHER_SIZE];
FileHandle failed_before = NO_FILE; // a file written out early, whose write failed

// Writes out what is gathered; false when the write failed.
bool write_gathered()
{
    bool written = gathered.fill == 0 ||
                   file_write(gathered.file, gathered_bytes, gathered.fill) == long(gathered.fill);
    gathered.fill = 0;
    if (!written)
        gathered.failed = true;
    return written;
}

} // namespace

bool gathered_write(FileHandle file, const char *bytes, size_t size)
{
    if (file != gathered.file) {
        // Another file's bytes are still here (its stream was not closed
        // yet): they go out now, and a failure waits for its close.
        FileHandle before = gathered.file;
        if (!gathered_finish(before))
            failed_before = before;
        gathered = GatheredOutput{file, 0, false};
    }
    if (gathered.fill + size > GATHER_SIZE && !write_gathered())
        return false;
    if (size > GATHER_SIZE)
        return file_write(file, bytes, size) == long(size);
    memcpy(gathered_bytes + gathered.fill, bytes, size);
    gathered.fill += size;
    return true;
}

bool gathered_finish(FileHandle file)
{
    if (file != NO_FILE && file == failed_before) {
        failed_before = NO_FILE;
        return false;
    }
    if (file == NO_FILE || file != gathered.file)
        return true;
    bool written = write_gathered() && !gathered.failed;
    gathered = GatheredOutput{NO_FILE, 0, false};
    return written;
}
