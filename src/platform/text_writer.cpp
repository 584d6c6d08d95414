// Writing text streams: each "\n" goes out as CR LF, and the formatted
// writes of the reports and messages (%s, %-Ns, %Ns, %Nd, %-Nd, %ld, %%).
#include "platform/text_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

void (*at_bad_format)() = nullptr;

} // namespace

void text_at_bad_format(void (*stop)())
{
    at_bad_format = stop;
}

void flush_stream(TextStream *s)
{
    if (s->to_error_stream)
        host_write_error_stream(s->buffer, s->fill);
    else if (s->fill > 0 && !gathered_write(s, s->buffer, s->fill))
        s->failed = true;
    s->fill = 0;
}

namespace {

void put_byte(TextStream *s, char c)
{
    if (s->fill == s->size)
        flush_stream(s);
    s->buffer[s->fill++] = c;
}

// Copies bytes that hold no line end, filling the buffer to the brim
// before each write.
void put_plain(TextStream *s, const char *bytes, size_t length)
{
    while (length > 0) {
        if (s->fill == s->size)
            flush_stream(s);
        size_t room = s->size - s->fill;
        size_t part = length < room ? length : room;
        memcpy(s->buffer + s->fill, bytes, part);
        s->fill += part;
        bytes += part;
        length -= part;
    }
}

// Text-mode output: each LF goes out as CR LF, on the error stream as the
// host's text mode has it.
void put_text(TextStream *s, const char *text, size_t length)
{
    while (length > 0) {
        const char *line_end = static_cast<const char *>(memchr(text, LF, length));
        size_t plain = line_end ? size_t(line_end - text) : length;
        put_plain(s, text, plain);
        if (!line_end)
            return;
        if (!s->to_error_stream || HOST_ERROR_STREAM_CRLF)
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

// On the error stream a control byte in a conversion's text (a name from
// a file, say) shows as '?'; the line ends of progress lines pass.
void put_shown(TextStream *s, const char *text, size_t length)
{
    if (!s->to_error_stream)
        return put_text(s, text, length);
    std::string shown = text_shown(text, length, SHOW_ON_ERROR_STREAM);
    put_text(s, shown.data(), shown.size());
}

// One conversion: the text padded to `width`, on the right when `left`.
void put_field(TextStream *s, const char *text, size_t length, size_t width, bool left)
{
    if (!left && length < width)
        put_padding(s, width - length);
    put_shown(s, text, length);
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
// the program, never of its input: it stops at once, rather than write a
// report with a field missing; the layer above says why, through the
// hook it set.
[[noreturn]] void bad_format()
{
    if (at_bad_format)
        at_bad_format();
    abort();
}

} // namespace

namespace {

// The length of the valid UTF-8 sequence that starts `text`, of `left`
// bytes at most; 0 when none starts there (a lone continuation byte, an
// overlong form, a surrogate, a sequence cut short).
size_t utf8_sequence_length(const unsigned char *text, size_t left)
{
    unsigned char c = text[0];
    size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0 || length > left)
        return 0;
    // The second byte's range narrows for E0, ED, F0 and F4.
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 2; i < length; i++)
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
    return length;
}

bool is_control(unsigned char c, ShowMode mode)
{
    return (c < 32 && c != LF) || c == 127 || (c == CR && mode != SHOW_ON_ERROR_STREAM);
}

} // namespace

std::string text_shown(const char *text, size_t length, ShowMode mode)
{
    static const bool utf8 = out_is_utf8();
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    std::string shown;
    shown.reserve(length);
    for (size_t i = 0; i < length;) {
        bool cp437 = mode == SHOW_ON_CP437_CONSOLE;
        size_t sequence = utf8 && !cp437 && bytes[i] >= 0x80 ? utf8_sequence_length(bytes + i, length - i) : 0;
        if (sequence > 0) {
            // A C1 control written in UTF-8 (U+0080 to U+009F) is one '?'.
            bool c1 = sequence == 2 && bytes[i] == 0xC2 && bytes[i + 1] <= 0x9F;
            shown.append(c1 ? "?" : text + i, c1 ? 1 : sequence);
            i += sequence;
            continue;
        }
        bool hidden = is_control(bytes[i], mode) || (!cp437 && bytes[i] >= 0x80 && bytes[i] <= 0x9F);
        shown += hidden ? '?' : text[i];
        i++;
    }
    return shown;
}

// The formatted writes of the reports and messages: %s, %-Ns, %Ns, %Nd,
// %-Nd, %ld and %%, as printf writes them, straight into the stream's buffer.
// NOLINTNEXTLINE(readability-non-const-parameter): va_list is a plain char pointer on Windows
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

void text_write_bytes(TextStream *stream, const char *bytes, size_t length)
{
    put_text(stream, bytes, length);
}
