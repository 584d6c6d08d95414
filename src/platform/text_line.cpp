// Report lines built field by field in one buffer and written in one piece.
#include "platform/text_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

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

} // namespace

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

void line_put_field(TextLine &line, const unsigned char *field, size_t shown, size_t width)
{
    if (shown > width || width > sizeof line.bytes - line.length)
        line_too_long();
    const void *nul = memchr(field, 0, shown);
    size_t length = nul ? size_t(static_cast<const unsigned char *>(nul) - field) : shown;
    memcpy(line.bytes + line.length, field, length);
    line.length += width;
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
