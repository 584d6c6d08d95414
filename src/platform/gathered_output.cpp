// Text output gathered beneath the streams' buffers: a stream still fills
// its own buffer (the users list's 8,192 bytes) and flushes it whole, but
// the file gets the flushes in writes of a quarter megabyte.
// Bench, /U at 1,000,000 records, steady night: 74.6 ms, against 105.9 ms writing each flush.
//
// There is one gathering block, and it belongs to one stream at a time:
// the first writing stream to flush while the block is free takes it and
// keeps it until its close. A stream that finds it taken writes its
// flushes straight to its file, so that no write of one stream ever sends
// out another's bytes, and each stream's failures are its own.
#include "platform/host.h"

#include <cstring>

namespace {

const size_t GATHER_SIZE = size_t(256) * 1024;

TextStream *gathering_stream = nullptr;   // the block's owner, or none
size_t gathered_fill = 0;
char gathered_bytes[GATHER_SIZE];

bool write_straight(const TextStream *stream, const char *bytes, size_t size)
{
    return file_write(stream->file, bytes, int64_t(size)) == int64_t(size);
}

// Writes out what the owner has gathered.
bool write_gathered()
{
    bool written = gathered_fill == 0 || write_straight(gathering_stream, gathered_bytes, gathered_fill);
    gathered_fill = 0;
    return written;
}

} // namespace

bool gathered_write(TextStream *stream, const char *bytes, size_t size)
{
    if (!gathering_stream) {
        gathering_stream = stream;
        gathered_fill = 0;
    }
    if (stream != gathering_stream)
        return write_straight(stream, bytes, size);
    if (gathered_fill + size > GATHER_SIZE && !write_gathered())
        return false;
    if (size > GATHER_SIZE)
        return write_straight(stream, bytes, size);
    memcpy(gathered_bytes + gathered_fill, bytes, size);
    gathered_fill += size;
    return true;
}

bool gathered_finish(TextStream *stream)
{
    if (stream != gathering_stream)
        return true;
    bool written = write_gathered();
    gathering_stream = nullptr;
    return written;
}
