// A line of a report built field by field in one buffer and written in one
// piece (text_write_line). Defined here, so that a report that writes a
// million lines has each field's work inlined, its widths known.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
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

// Eight bytes in memory order with every byte from the first NUL on made
// a blank; `ended` tells whether an earlier word had its NUL already and
// is set when this one has. Exact: a byte is NUL only where it is 0.
inline uint64_t word_up_to_nul(uint64_t word, bool &ended)
{
    const uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL, BLANKS = 0x2020202020202020ULL;
    if (ended)
        return BLANKS;
    uint64_t nuls = ~(((word & LOW7) + LOW7) | word | LOW7);
    if (nuls == 0)
        return word;
    ended = true;
    uint64_t kept = (uint64_t(1) << (__builtin_ctzll(nuls) & ~7)) - 1;
    return (word & kept) | (BLANKS & ~kept);
}

// A fixed-width text field of a record, not terminated: its first `shown`
// bytes up to a NUL, filled with spaces to `width` (at least `shown`).
// A field of 24 bytes at most is done eight bytes at a time, with no
// search and no copy of a length known only at run time.
inline void line_put_field(TextLine &line, const unsigned char *field, size_t shown, size_t width)
{
    if (shown > width || width > sizeof line.bytes - line.length)
        line_too_long();
    char *out = line.bytes + line.length;
    line.length += width;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (shown <= 24) {
        bool ended = false;
        size_t at = 0;
        for (; at + 8 <= shown; at += 8) {
            uint64_t word;
            memcpy(&word, field + at, 8);
            word = word_up_to_nul(word, ended);
            memcpy(out + at, &word, 8);
        }
        if (at < shown) {
            uint64_t word = 0; // past `shown`: NULs, so blanks
            memcpy(&word, field + at, shown - at);
            word = word_up_to_nul(word, ended);
            memcpy(out + at, &word, shown - at);
        }
        return;
    }
#endif
    const void *nul = memchr(field, 0, shown);
    size_t length = nul ? size_t(static_cast<const unsigned char *>(nul) - field) : shown;
    memcpy(out, field, length);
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
            memcpy(digit -= 2, DIGIT_PAIRS + 2 * size_t(small % 100), 2);
        magnitude = small;
    }
    for (; magnitude >= 100; magnitude /= 100)
        memcpy(digit -= 2, DIGIT_PAIRS + 2 * size_t(magnitude % 100), 2);
    if (magnitude >= 10)
        memcpy(digit -= 2, DIGIT_PAIRS + 2 * size_t(magnitude), 2);
    else
        *--digit = char('0' + magnitude);
    if (value < 0)
        digit[-1] = '-';
}

// Writes the line in text mode.
inline void text_write_line(TextStream *stream, const TextLine &line)
{
    text_write_bytes(stream, line.bytes, line.length);
}
