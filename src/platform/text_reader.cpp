// Reading text streams in DOS text mode: CR LF and a lone LF end a line,
// a lone CR is an ordinary byte, Ctrl-Z ends the text for good.
#include "platform/text_internal.h"

#include <cstring>

namespace {

const char CTRL_Z = 26;          // ends a text file for good

// Refills the read buffer; false at the end of the file or on a failure.
bool refill(TextStream *s)
{
    if (s->at_end)
        return false;
    int64_t got = host_read(s->file, s->buffer, int64_t(s->size));
    s->start = 0;
    s->fill = got > 0 ? size_t(got) : 0;
    if (got <= 0) {
        s->at_end = true;
        s->failed = got < 0;
        return false;
    }
    return true;
}

// The next raw byte, or -1 when the text has ended.
int next_byte(TextStream *s)
{
    if (s->start == s->fill && !refill(s))
        return -1;
    unsigned char c = static_cast<unsigned char>(s->buffer[s->start]);
    if (c == CTRL_Z) {
        s->at_end = true;
        s->at_ctrl_z = true;
        return -1;
    }
    s->start++;
    return c;
}

// The next character in text mode: CR LF comes as LF; -1 at the end.
int next_char(TextStream *s)
{
    int c = next_byte(s);
    if (c != CR)
        return c;
    if (s->start == s->fill && !refill(s))
        return CR;
    if (s->buffer[s->start] == LF) {
        s->start++;
        return LF;
    }
    return CR;
}

} // namespace

size_t text_read_line(TextStream *stream, char *buffer, size_t size)
{
    size_t count = 0;
    while (count + 1 < size) {
        int c = next_char(stream);
        if (c < 0)
            break;
        buffer[count++] = char(c);
        if (c == LF)
            break;
    }
    buffer[count] = '\0';
    return count;
}

bool text_skip_byte_order_mark(TextStream *stream)
{
    static const char MARK[] = "\xef\xbb\xbf";
    if (stream->start != 0 || stream->fill != 0 || !refill(stream) || stream->fill < 3 ||
        memcmp(stream->buffer, MARK, 3) != 0)
        return false;
    stream->start = 3;
    return true;
}

bool text_has_text_after_ctrl_z(TextStream *stream)
{
    if (!stream->at_ctrl_z)
        return false;
    for (;;) {
        for (size_t i = stream->start; i < stream->fill; i++)
            if (!strchr("\x1a\r\n \t", stream->buffer[i]))
                return true;
        int64_t got = host_read(stream->file, stream->buffer, int64_t(stream->size));
        if (got <= 0)
            return false;
        stream->start = 0;
        stream->fill = size_t(got);
    }
}
