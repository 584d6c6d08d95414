// Text output gathered beneath the streams' buffers: a stream still fills
// its own buffer (the users list's 8,192 bytes) and flushes it whole, but
// the file gets the flushes in writes of a quarter megabyte, gathered as
// the users file's chunks are (into half a megabyte there).
#include "platform/host.h"

#include <cstring>

namespace {

const size_t GATHER_SIZE = size_t(256) * 1024;

// The one gathering buffer and the stream whose bytes it holds.
TextStream *gathered_for = nullptr;
size_t gathered_fill = 0;
char gathered_bytes[GATHER_SIZE];

// Writes out what is gathered; false, and the stream marked, when the
// write failed.
bool write_gathered()
{
    bool written = gathered_fill == 0 ||
                   file_write(gathered_for->file, gathered_bytes, int64_t(gathered_fill)) == int64_t(gathered_fill);
    gathered_fill = 0;
    if (!written)
        gathered_for->gather_failed = true;
    return written;
}

} // namespace

bool gathered_write(TextStream *stream, const char *bytes, size_t size)
{
    if (stream != gathered_for) {
        // Another stream's bytes are still here (it was not closed yet):
        // they go out now, and a failure waits for its close.
        if (gathered_for)
            write_gathered();
        gathered_for = stream;
        gathered_fill = 0;
    }
    if (gathered_fill + size > GATHER_SIZE && !write_gathered())
        return false;
    if (size > GATHER_SIZE)
        return file_write(stream->file, bytes, int64_t(size)) == int64_t(size);
    memcpy(gathered_bytes + gathered_fill, bytes, size);
    gathered_fill += size;
    return true;
}

bool gathered_finish(TextStream *stream)
{
    bool written = stream != gathered_for || write_gathered();
    if (stream == gathered_for)
        gathered_for = nullptr;
    written = written && !stream->gather_failed;
    stream->gather_failed = false;
    return written;
}
