// A line of a report built field by field in one buffer and written in one
// piece (text_write_line). Defined here, so that a report that writes a
// million lines has each field's work inlined, its widths known.
#pragma once

#include <cstddef>
#include <cstring>

// A line as "%s", "%-Ns" and "%Nd" would write its fields: text filled
// with spaces to `width`, numbers right-aligned in `width`, neither ever
// cut. A line that outgrows the buffer stops the program.
struct TextLine {
    char bytes[160];
    size_t length;
};

// Stops the program, loudly: a line longer than its buffer is a fault of
// the program (the fields of a record have fixed widths).
[[noreturn]] void line_too_long();

extern const char DIGIT_PAIRS[201]; // "00" to "99"

// A line starts as blanks, so that fields write only their text and
// digits: the filling is there already.
inline void line_start(TextLine &line)
{
    memset(line.bytes, ' ', sizeof line.bytes);
    line.length = 0;
}

inline void line_put_blanks(TextLine &line, size_t count)
{
    if (count > sizeof line.bytes - line.length)
        line_too_long();
    line.length += count;
}

inline void line_put_left(TextLine &line, const char *text, size_t width)
{
    size_t length = strlen(text);
    size_t field = length > width ? length : width;
    if (field > sizeof line.bytes - line.length)
        line_too_long();
    memcpy(line.bytes + line.length, text, length);
    line.length += field;
}

inline void line_put(TextLine &line, const char *text)
{
    line_put_left(line, text, 0);
}

// A fixed-width text field of a record, not terminated: its first `shown`
// bytes up to a NUL, filled with spaces to `width` (at least `shown`).
inline void line_put_field(TextLine &line, const unsigned char *field, size_t shown, size_t width)
{
    if (shown > width || width > sizeof line.bytes - line.length)
        line_too_long();
    const void *nul = memchr(field, 0, shown);
    size_t length = nul ? size_t(static_cast<const unsigned char *>(nul) - field) : shown;
    memcpy(line.bytes + line.length, field, length);
    line.length += width;
}

// Decimal digits of `magnitude`.
inline size_t line_digit_count(unsigned long magnitude)
{
    if (magnitude < 100000) // every 16-bit field
        return 1 + (magnitude >= 10) + (magnitude >= 100) + (magnitude >= 1000) + (magnitude >= 10000);
    size_t count = 5;
    for (unsigned long power = 100000; count < 20 && magnitude >= power; power *= 10)
        count++;
    return count;
}

inline void line_put_number(TextLine &line, long value, size_t width)
{
    unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    size_t length = line_digit_count(magnitude) + (value < 0);
    size_t field = length > width ? length : width;
    if (field > sizeof line.bytes - line.length)
        line_too_long();
    char *digit = line.bytes + line.length + field;
    line.length += field;
    if (magnitude < 100000) { // every 16-bit field: 32-bit arithmetic
        unsigned small = unsigned(magnitude);
        for (; small >= 100; small /= 100) // two digits at a time
            memcpy(digit -= 2, DIGIT_PAIRS + 2 * (small % 100), 2);
        magnitude = small;
    }
    for (; magnitude >= 100; magnitude /= 100)
        memcpy(digit -= 2, DIGIT_PAIRS + 2 * (magnitude % 100), 2);
    if (magnitude >= 10)
        memcpy(digit -= 2, DIGIT_PAIRS + 2 * magnitude, 2);
    else
        *--digit = char('0' + magnitude);
    if (value < 0)
        digit[-1] = '-';
}
