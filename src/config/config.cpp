// Reading the configuration file: significant lines, field rules, the
// protected levels and the ratio bracket list.
#include "config/config.h"

#include "output/say.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

RunConfig run_config;
ProtectedLevelTable protected_levels;
RatioBracketList ratio_brackets;

namespace {

// A message of kv's with its line end, as the run would stop with it.
template <typename... Args> std::string stop_line(KvMessage message, Args... args)
{
    return kv_message_text(message, args...) + "\n";
}

const int16_t MAX_TOP_UPLOADERS = 100;

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

const char *skip_white(const char *p)
{
    while (is_white(*p))
        p++;
    return p;
}

// Reads a name; false when only white space is left.
bool read_name(const char *&p, std::string &name)
{
    p = skip_white(p);
    const char *start = p;
    while (*p && !is_white(*p))
        p++;
    name.assign(start, size_t(p - start));
    return p > start;
}

// An optional sign and the digits after it, saturated to 16 bits; false
// when there is no digit. `p` is left at the first byte after the digits.
bool read_signed_digits(const char *&p, int16_t &value)
{
    const char *q = p;
    bool negative = false;
    if (*q == '+' || *q == '-')
        negative = *q++ == '-';
    if (!is_digit(*q))
        return false;
    long magnitude = 0;
    for (; is_digit(*q); q++)
        if (magnitude <= 32768)
            magnitude = magnitude * 10 + (*q - '0');
    long signed_value = negative ? -magnitude : magnitude;
    if (signed_value > 32767)
        signed_value = 32767;
    if (signed_value < -32768)
        signed_value = -32768;
    value = int16_t(signed_value);
    p = q;
    return true;
}

bool read_integer(const char *&p, int16_t &value)
{
    p = skip_white(p);
    return read_signed_digits(p, value);
}

// A decimal number with optional point and exponent, rounded to float.
bool read_threshold(const char *&p, float &value)
{
    const char *start = skip_white(p);
    const char *q = start;
    if (*q == '+' || *q == '-')
        q++;
    int digits = 0;
    for (; is_digit(*q); q++)
        digits++;
    if (*q == '.')
        for (q++; is_digit(*q); q++)
            digits++;
    if (digits == 0)
        return false;
    if (*q == 'e' || *q == 'E') {
        const char *e = q + 1;
        if (*e == '+' || *e == '-')
            e++;
        if (is_digit(*e)) {
            while (is_digit(*e))
                e++;
            q = e;
        }
    }
    std::string number(start, size_t(q - start));
    value = strtof(number.c_str(), nullptr);
    p = q;
    return true;
}

void protect_range(int from, int to)
{
    for (int level = from < 0 ? 0 : from; level <= to && level <= 255; level++)
        protected_levels.is_protected[level] = 1;
}

// Line 3: levels 0 to low and high to 255; a missing bound protects
// nothing at its end.
void protect_bounds(const char *line)
{
    int16_t low, high;
    int bounds = read_protected_bounds(line, low, high);
    if (bounds > 0)
        protect_range(0, low);
    if (bounds > 1)
        protect_range(high, 255);
}

bool is_token_delimiter(char c)
{
    return c == '\t' || c == '\n' || c == ',' || c == ' ';
}

// Line 4: every token from 0 to 255 protects that level.
void protect_listed_levels(const char *line)
{
    const char *p = line;
    while (*p) {
        while (*p && is_token_delimiter(*p))
            p++;
        if (!*p)
            break;
        const char *token = p;
        while (*p && !is_token_delimiter(*p))
            p++;
        int16_t level = 0;
        read_signed_digits(token, level);
        if (level >= 0 && level <= 255)
            protected_levels.is_protected[level] = 1;
    }
}

// Line 5; the count of fields it gave, fewer than three being too few,
// and in `stopped_at` where the reading of the first missing one began.
int read_top_uploader_settings(const char *line, size_t &stopped_at)
{
    const char *p = line;
    RunConfig &c = run_config;
    // The first missing field ends the reading of the line.
    bool read = read_integer(p, c.top_uploader_count);
    int fields = read;
    read = read && read_integer(p, c.top_uploader_level);
    fields += read;
    read = read && read_name(p, c.top_uploader_file_name);
    fields += read;
    read = read && read_name(p, c.trailer_file_name);
    fields += read;
    stopped_at = size_t(skip_white(p) - line);
    if (fields < 3)
        return fields;
    if (fields == 3)
        c.trailer_file_name.clear();
    if (c.top_uploader_count > MAX_TOP_UPLOADERS)
        c.top_uploader_count = MAX_TOP_UPLOADERS;
    return fields;
}

// A bracket line; false when no memory can be had for it.
bool add_bracket(const ConfigLine &line)
{
    RatioBracket *bracket = new (std::nothrow) RatioBracket();
    if (!bracket)
        return false;
    const char *p = line.data.c_str();
    bracket->complete = read_threshold(p, bracket->threshold) && read_integer(p, bracket->level);
    bracket->line = line.number;
    bracket->next = ratio_brackets.head;
    ratio_brackets.head = bracket;
    return true;
}

bool is_trimmed_byte(unsigned char c)
{
    return c <= 0x1F || c >= 0x80;
}

// Whether the bytes read so far are UTF-8, fed piece by piece: a
// character may be cut between two pieces of 79 bytes.
struct Utf8Scan {
    int pending;                 // continuation bytes the character still wants
    unsigned char low, high;     // the range of the next continuation byte
    bool beyond_ascii;           // a character of two bytes or more was met
    bool broken;                 // a byte no UTF-8 text holds there
};

// The continuation bytes a leading byte wants, and the range of the first
// of them (no overlong form, no surrogate, nothing past U+10FFFF); 0 for a
// byte that starts no character.
int continuation_of(unsigned char lead, unsigned char &low, unsigned char &high)
{
    low = 0x80;
    high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 1;
    if (lead >= 0xE0 && lead <= 0xEF) {
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
        return 2;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
        return 3;
    }
    return 0;
}

void scan_utf8(Utf8Scan &scan, const char *bytes, size_t length)
{
    for (size_t i = 0; i < length && !scan.broken; i++) {
        unsigned char c = (unsigned char)bytes[i];
        if (scan.pending > 0) {
            scan.broken = c < scan.low || c > scan.high;
            scan.low = 0x80;
            scan.high = 0xBF;
            scan.pending--;
        } else if (c >= 0x80) {
            scan.pending = continuation_of(c, scan.low, scan.high);
            scan.broken = scan.pending == 0;
            scan.beyond_ascii = true;
        }
    }
}

// The one walk over the file's pieces: each significant line comes with
// its physical line number.
struct LineWalk {
    TextStream *file;
    int number;                  // the physical line of the next piece
    bool piece_was_full;         // the piece before ended inside its line
    Utf8Scan utf8;               // every piece read, whether it counts or not
};

std::string without_line_end(const char *piece, size_t length)
{
    while (length > 0 && (piece[length - 1] == '\n' || piece[length - 1] == '\r'))
        length--;
    return std::string(piece, length);
}

// A first piece that starts with a UTF-16 byte-order mark, in either byte
// order, or holds NUL bytes as UTF-16 text of plain letters does.
bool looks_like_utf16(const char *piece, size_t length)
{
    bool mark = length >= 2 && ((piece[0] == '\xff' && piece[1] == '\xfe') || (piece[0] == '\xfe' && piece[1] == '\xff'));
    return mark || memchr(piece, '\0', length) != nullptr;
}

// One piece of a line as the reader takes it: trailing control bytes and
// bytes from 0x80 to 0xFF removed, then cut at the first ';'. An empty
// result is no significant line.
char *significant_part(char *piece)
{
    size_t length = strlen(piece);
    while (length > 0 && is_trimmed_byte((unsigned char)piece[length - 1]))
        piece[--length] = '\0';
    char *comment = strchr(piece, ';');
    if (comment)
        *comment = '\0';
    return piece;
}

// The next significant line; false once the end of the file has been met.
// A last line without a line end (an editor that does not end it, or text
// before a Ctrl-Z) is a line like any other: it is read.
bool next_significant_line(LineWalk &walk, ConfigLine &line, ConfigReading &reading)
{
    for (;;) {
        char piece[CONFIG_LINE_SIZE];
        size_t length = text_read_line(walk.file, piece, sizeof piece);
        scan_utf8(walk.utf8, piece, length);
        if (length == 0)
            return false;
        if (walk.number == 1 && !walk.piece_was_full && looks_like_utf16(piece, length))
            reading.looks_utf16 = true;
        bool ends_line = length > 0 && piece[length - 1] == '\n';
        line = ConfigLine{walk.number, without_line_end(piece, length), "", walk.piece_was_full, nullptr};
        if (!reading.lone_cr_line && line.written.find('\r') != std::string::npos)
            reading.lone_cr_line = line.number;
        line.data = significant_part(piece);
        walk.piece_was_full = !ends_line && length == CONFIG_LINE_SIZE - 1;
        if (ends_line)
            walk.number++;
        if (!line.data.empty())
            return true;
    }
}

// The next of lines 1 to 5; false, with the message, when the file has
// ended or could not be read.
bool next_fixed_line(LineWalk &walk, ConfigReading &reading, const char *config_path)
{
    ConfigLine line;
    if (next_significant_line(walk, line, reading)) {
        reading.lines.push_back(line);
        return true;
    }
    reading.read_failed = text_failed(walk.file);
    reading.stop_message = reading.read_failed ? stop_line(MSG_ERROR_READING, config_path)
                                               : stop_line(MSG_NOT_ENOUGH_LINES);
    return false;
}

// Lines 1 to 5 and the brackets; false, with the message, when the run
// would stop.
bool read_lines(LineWalk &walk, ConfigReading &reading, const char *config_path)
{
    for (int fixed = 1; fixed <= 5; fixed++)
        if (!next_fixed_line(walk, reading, config_path))
            return false;
    const char *p = reading.lines[0].data.c_str();
    read_name(p, reading.users_file_name);
    p = reading.lines[1].data.c_str();
    read_name(p, run_config.users_list_file_name);
    protect_bounds(reading.lines[2].data.c_str());
    protect_listed_levels(reading.lines[3].data.c_str());
    reading.line5_fields = read_top_uploader_settings(reading.lines[4].data.c_str(), reading.line5_stop);
    if (reading.line5_fields < 3) {
        reading.stop_message = stop_line(MSG_NOT_ENOUGH_LINES);
        // The line after, for a check that tells a line out of place.
        if (!next_significant_line(walk, reading.after_short_line5, reading))
            reading.after_short_line5.number = 0;
        return false;
    }
    ConfigLine line;
    while (next_significant_line(walk, line, reading)) {
        if (!add_bracket(line)) {
            reading.stop_message = stop_line(MSG_OUT_OF_MEMORY);
            return false;
        }
        line.bracket = ratio_brackets.head;
        reading.lines.push_back(line);
    }
    reading.read_failed = text_failed(walk.file);
    if (reading.read_failed)
        reading.stop_message = stop_line(MSG_ERROR_READING, config_path);
    return !reading.read_failed;
}


// The tables as before any reading; a process that reads more than one
// configuration (the fuzzer) starts each afresh.
void clear_tables()
{
    memset(protected_levels.is_protected, 0, sizeof protected_levels.is_protected);
    run_config = RunConfig();
    while (RatioBracket *b = ratio_brackets.head) {
        ratio_brackets.head = b->next;
        delete b;
    }
}

} // namespace

bool read_config_integer(const char *text, int16_t &value, size_t &used)
{
    const char *p = text;
    bool read = read_signed_digits(p, value);
    used = size_t(p - text);
    return read;
}

int read_protected_bounds(const char *line, int16_t &low, int16_t &high)
{
    const char *p = line;
    if (!read_integer(p, low))
        return 0;
    return read_integer(p, high) ? 2 : 1;
}

ConfigReading read_configuration(const char *config_path)
{
    clear_tables();
    file_names_in_utf8(false); // the configuration's own name: the command line's
    ConfigReading reading{};
    TextStream *file = text_open_read(config_path, FOLLOW_ANY_LINK);
    if (!file) {
        reading.stop_message = stop_line(MSG_CANT_OPEN_CONFIG, config_path);
        reading.cant_open = true;
        reading.refused = file_open_refusal(config_path);
        if (reading.refused.kind == REFUSED_NOTHING)
            reading.refused = file_tables_refusal();
        return reading;
    }
    char who[256];
    if (text_others_can_change(file, config_path, who)) {
        // Such a file could steer a run of root's.
        reading.stop_message = stop_line(MSG_CONFIG_OTHERS_CAN_CHANGE, config_path, who);
        reading.others_can_change = true;
        text_close(file);
        return reading;
    }
    reading.byte_order_mark = text_skip_byte_order_mark(file);
    LineWalk walk{file, 1, false, {}};
    read_lines(walk, reading, config_path);
    if (text_has_text_after_ctrl_z(file))
        reading.ctrl_z_line = walk.number;
    text_close(file);
    // Decided on the text as read (up to a Ctrl-Z), once: a file saved as
    // UTF-8 names its files so, any other in the host's own encoding.
    const Utf8Scan &utf8 = walk.utf8;
    reading.names_in_utf8 =
        reading.byte_order_mark || (utf8.beyond_ascii && !utf8.broken && utf8.pending == 0);
    file_names_in_utf8(reading.names_in_utf8);
    return reading;
}

void read_config(const char *config_path, std::string &users_file_name)
{
    ConfigReading reading = read_configuration(config_path);
    stop_if_refused(reading.refused);
    if (!reading.stop_message.empty())
        err_fatal("%s", reading.stop_message.c_str());
    users_file_name = reading.users_file_name;
}
