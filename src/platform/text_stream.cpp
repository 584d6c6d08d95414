// DOS text-mode streams over the host's binary files, the error stream,
// fatal stops and process exit. Line-end and Ctrl-Z handling live here only.
#include "platform/host.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

const char CR = '\r';
const char LF = '\n';
const char CTRL_Z = 26;          // ends a text file for good
const int MAX_STREAMS = 8;       // a run has three open at most

TextStream streams[MAX_STREAMS];
bool stream_in_use[MAX_STREAMS];
TextStream error_stream;         // written out at the end of every message

TextStream *new_stream(FileHandle file, bool writing)
{
    for (int i = 0; i < MAX_STREAMS; i++) {
        if (!stream_in_use[i]) {
            stream_in_use[i] = true;
            TextStream *s = &streams[i];
            s->file = file;
            s->writing = writing;
            s->at_end = false;
            s->failed = false;
            s->buffer = s->own_buffer;
            s->size = sizeof s->own_buffer;
            s->start = 0;
            s->fill = 0;
            return s;
        }
    }
    file_close(file);
    err_fatal("%s: Out of memory\n", "KV");
}

void release_stream(TextStream *stream)
{
    stream_in_use[stream - streams] = false;
}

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

void flush(TextStream *s)
{
    if (s == &error_stream && err_hook)
        err_hook(s->buffer, s->fill);
    else if (s == &error_stream)
        host_write_error_stream(s->buffer, s->fill);
    else if (s->fill > 0 && file_write(s->file, s->buffer, s->fill) < 0)
        s->failed = true;
    s->fill = 0;
}

void put_byte(TextStream *s, char c)
{
    if (s->fill == s->size)
        flush(s);
    s->buffer[s->fill++] = c;
}

// Copies bytes that hold no line end, filling the buffer to the brim
// before each write.
void put_plain(TextStream *s, const char *bytes, size_t length)
{
    while (length > 0) {
        if (s->fill == s->size)
            flush(s);
        size_t room = s->size - s->fill;
        size_t part = length < room ? length : room;
        memcpy(s->buffer + s->fill, bytes, part);
        s->fill += part;
        bytes += part;
        length -= part;
    }
}

// Text-mode output: each LF goes out as CR LF.
void put_text(TextStream *s, const char *text, size_t length)
{
    while (length > 0) {
        const char *line_end = static_cast<const char *>(memchr(text, LF, length));
        size_t plain = line_end ? size_t(line_end - text) : length;
        put_plain(s, text, plain);
        if (!line_end)
            return;
        put_byte(s, CR);
        put_byte(s, LF);
        text += plain + 1;
        length -= plain + 1;
    }
}

void put_padding(TextStream *s, size_t count)
{
    static const char spaces[] = "                                ";
    while (count > 0) {
        size_t part = count < sizeof spaces - 1 ? count : sizeof spaces - 1;
        put_plain(s, spaces, part);
        count -= part;
    }
}

// One conversion: the text padded to `width`, on the right when `left`.
void put_field(TextStream *s, const char *text, size_t length, size_t width, bool left)
{
    if (!left && length < width)
        put_padding(s, width - length);
    put_text(s, text, length);
    if (left && length < width)
        put_padding(s, width - length);
}

size_t decimal(long value, char digits[24])
{
    char reversed[24];
    size_t n = 0;
    unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    do {
        reversed[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    size_t length = 0;
    if (value < 0)
        digits[length++] = '-';
    while (n > 0)
        digits[length++] = reversed[--n];
    return length;
}

// A format with a conversion put_formatted does not know is a fault of
// the program, never of its input: it stops at once, loudly, rather than
// write a report with a field missing.
[[noreturn]] void bad_format()
{
    static const char text[] = "KV: unknown conversion in a format\r\n";
    host_write_error_stream(text, sizeof text - 1);
    abort();
}

// A line longer than its buffer is a fault of the program (the fields
// of a record have fixed widths): it stops at once, loudly.
[[noreturn]] void line_too_long()
{
    static const char text[] = "KV: a line of a report is too long\r\n";
    host_write_error_stream(text, sizeof text - 1);
    abort();
}

// Decimal digits of `magnitude`.
size_t digit_count(unsigned long magnitude)
{
    if (magnitude < 100000) // every 16-bit field
        return 1 + (magnitude >= 10) + (magnitude >= 100) + (magnitude >= 1000) + (magnitude >= 10000);
    size_t count = 5;
    for (unsigned long power = 100000; count < 20 && magnitude >= power; power *= 10)
        count++;
    return count;
}

// The formatted writes of the reports and messages: %s, %-Ns, %Ns, %Nd,
// %-Nd, %ld and %%, as printf writes them, straight into the stream's buffer.
void put_formatted(TextStream *s, const char *format, va_list args)
{
    const char *p = format;
    while (*p) {
        const char *percent = strchr(p, '%');
        size_t plain = percent ? size_t(percent - p) : strlen(p);
        put_text(s, p, plain);
        if (!percent)
            return;
        p = percent + 1;
        bool left = *p == '-';
        if (left)
            p++;
        size_t width = 0;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + size_t(*p++ - '0');
        bool is_long = *p == 'l';
        if (is_long)
            p++;
        if (*p == 's') {
            const char *text = va_arg(args, const char *);
            put_field(s, text, strlen(text), width, left);
        } else if (*p == 'd') {
            char digits[24];
            long value = is_long ? va_arg(args, long) : va_arg(args, int);
            put_field(s, digits, decimal(value, digits), width, left);
        } else if (*p == '%') {
            put_byte(s, '%');
        } else {
            bad_format(); // a conversion this formatter does not know
        }
        p++;
    }
}

// Formats a message and writes it out at once.
void write_error_stream(const char *format, va_list args)
{
    error_stream.buffer = error_stream.own_buffer;
    error_stream.size = sizeof error_stream.own_buffer;
    error_stream.fill = 0;
    put_formatted(&error_stream, format, args);
    flush(&error_stream);
}

} // namespace

TextStream *text_open_read(const char *name, LinkRule links)
{
    FileHandle file = host_open_text_input(name, links == FOLLOW_OWNED_LINKS);
    return file == NO_FILE ? nullptr : new_stream(file, false);
}

bool text_same_file(TextStream *a, TextStream *b)
{
    FileIdentity ia, ib;
    return host_identity_of_file(a->file, ia) && host_identity_of_file(b->file, ib) && ia.device == ib.device &&
           ia.index == ib.index;
}

TextStream *text_open_write(const char *name)
{
    FileHandle file = host_open_text_output(name);
    return file == NO_FILE ? nullptr : new_stream(file, true);
}

void text_set_buffer(TextStream *stream, char *buffer, size_t size)
{
    flush(stream);
    stream->buffer = buffer;
    stream->size = size;
}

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

void text_printf(TextStream *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    put_formatted(stream, format, args);
    va_end(args);
}

void text_write(TextStream *stream, const char *text)
{
    put_text(stream, text, strlen(text));
}

// A line starts as blanks, so that fields write only their text and
// digits: the filling is there already.
void line_start(TextLine &line)
{
    memset(line.bytes, ' ', sizeof line.bytes);
    line.length = 0;
}

void line_put(TextLine &line, const char *text)
{
    line_put_left(line, text, 0);
}

void line_put_blanks(TextLine &line, size_t count)
{
    if (count > sizeof line.bytes - line.length)
        line_too_long();
    line.length += count;
}

void line_put_left(TextLine &line, const char *text, size_t width)
{
    size_t length = strlen(text);
    size_t field = length > width ? length : width;
    if (field > sizeof line.bytes - line.length)
        line_too_long();
    memcpy(line.bytes + line.length, text, length);
    line.length += field;
}

void line_put_number(TextLine &line, long value, size_t width)
{
    static const char PAIRS[] = "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
                                "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
    unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    size_t length = digit_count(magnitude) + (value < 0);
    size_t field = length > width ? length : width;
    if (field > sizeof line.bytes - line.length)
        line_too_long();
    char *digit = line.bytes + line.length + field;
    for (; magnitude >= 100; magnitude /= 100) { // two digits at a time
        const char *pair = PAIRS + 2 * (magnitude % 100);
        *--digit = pair[1];
        *--digit = pair[0];
    }
    if (magnitude >= 10) {
        *--digit = PAIRS[2 * magnitude + 1];
        *--digit = PAIRS[2 * magnitude];
    } else {
        *--digit = char('0' + magnitude);
    }
    if (value < 0)
        *--digit = '-';
    line.length += field;
}

void text_write_line(TextStream *stream, const TextLine &line)
{
    put_text(stream, line.bytes, line.length);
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
    if (stream->writing)
        flush(stream);
    bool failed = stream->writing && stream->failed;
    if (file_close(stream->file) != 0 && stream->writing)
        failed = true;
    release_stream(stream);
    return failed ? -1 : 0;
}

void err_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_error_stream(format, args);
    va_end(args);
}

void err_fatal(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_error_stream(format, args);
    va_end(args);
    proc_exit(1);
}

void (*proc_exit_hook)(int status) = nullptr;
void (*err_hook)(const char *bytes, size_t size) = nullptr;

void proc_exit(int status)
{
    for (int i = 0; i < MAX_STREAMS; i++)
        if (stream_in_use[i])
            text_close(&streams[i]);
    close_held_files();
    remove_temporary_files();
    if (proc_exit_hook)
        proc_exit_hook(status);
    host_exit(status);
}
