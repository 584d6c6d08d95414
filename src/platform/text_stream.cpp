// The table of open text streams: opening, buffers, state and closing.
#include "platform/text_internal.h"

namespace {

// Keeps text streams in a fixed table of slots, each with a flag that tells whether it is taken.
// Readers and writers share one slot type, and a writer is a stream opened with a finish callback.
// Opening claims the first free slot and closing gives it back, so a stream pointer is good only
// until its close.
const int MAX_STREAMS = 8;       // a run has three open at most

TextStream streams[MAX_STREAMS];
bool stream_in_use[MAX_STREAMS];

// Takes over `file` even on failure: with all eight slots taken it closes or finishes the handle
// itself and returns null, so the caller must not close it again.
TextStream *new_stream(FileHandle file, bool (*finish)(FileHandle file, bool whole))
{
    for (int i = 0; i < MAX_STREAMS; i++) {
        if (!stream_in_use[i]) {
            stream_in_use[i] = true;
            TextStream *s = &streams[i];
            s->file = file;
            s->writing = finish != nullptr;
            s->finish = finish;
            s->to_error_stream = false;
            s->at_end = false;
            s->at_ctrl_z = false;
            s->failed = false;
            // Set anew on each claim, since a slot's last user may have left its own buffer here.
            s->buffer = s->own_buffer;
            s->size = sizeof s->own_buffer;
            s->start = 0;
            s->fill = 0;
            return s;
        }
    }
    if (finish)
        finish(file, false);
    else
        file_close(file);
    return nullptr;
}

void release_stream(TextStream *stream)
{
    // The pointer must point into `streams`: &streams[2] gives index 2.
    stream_in_use[stream - streams] = false;
}

} // namespace

bool host_streams_full()
{
    for (bool in_use : stream_in_use)
        if (!in_use)
            return false;
    return true;
}

TextStream *text_open_read(const char *name, LinkRule links)
{
    FileHandle file = host_open_text_input(name, links == FOLLOW_OWNED_LINKS);
    return file == NO_FILE ? nullptr : new_stream(file, nullptr);
}

// False can also mean that one identity could not be read.
bool text_same_file(TextStream *a, TextStream *b)
{
    FileIdentity ia, ib;
    return host_identity_of_file(a->file, ia) && host_identity_of_file(b->file, ib) && same_identity(ia, ib);
}

bool text_others_can_change(TextStream *stream, const char *name, char who[256])
{
    return host_others_can_change(stream->file, name, who);
}

TextStream *text_stream_for_writing(FileHandle file, bool (*finish)(FileHandle file, bool whole))
{
    return new_stream(file, finish);
}

void text_set_buffer(TextStream *stream, char *buffer, size_t size)
{
    // `fill` counts bytes in the old buffer, so they go out before the swap.
    flush_stream(stream);
    stream->buffer = buffer;
    stream->size = size;
}

bool text_at_end(const TextStream *stream)
{
    return stream->at_end;
}

bool text_failed(const TextStream *stream)
{
    return stream->failed;
}

int text_close(TextStream *stream)
{
    if (stream->writing) {
        flush_stream(stream);
        if (!gathered_finish(stream))
            stream->failed = true;
    }
    bool failed = stream->writing && stream->failed;
    if (stream->writing)
        failed = !stream->finish(stream->file, !failed);
    else
        file_close(stream->file);
    release_stream(stream);
    return failed ? -1 : 0;
}


// At the program's end a report still open was not finished: its
// temporary goes and the previous report stays.
void close_all_streams()
{
    for (int i = 0; i < MAX_STREAMS; i++) {
        if (stream_in_use[i]) {
            // Makes text_close pass `whole` as false to a writer's finish; a reader ignores it.
            streams[i].failed = true;
            text_close(&streams[i]);
        }
    }
}
