// Reading the configuration file: significant lines, field rules, the
// protected levels and the ratio bracket list.
#include "config/config.h"

#include <cstdlib>
#include <cstring>
#include <new>

RunConfig run_config;
ProtectedLevelTable protected_levels;
RatioBracketList ratio_brackets;

namespace {

const char *NOT_ENOUGH_LINES = "Configuration file doesn't have enough data lines";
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
    const char *p = line;
    int16_t low, high;
    if (!read_integer(p, low))
        return;
    protect_range(0, low);
    if (read_integer(p, high))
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

// Line 5; false when it has fewer than three fields.
bool read_top_uploader_settings(const char *line)
{
    const char *p = line;
    RunConfig &c = run_config;
    if (!read_integer(p, c.top_uploader_count) || !read_integer(p, c.top_uploader_level) ||
        !read_name(p, c.top_uploader_file_name))
        return false;
    if (!read_name(p, c.trailer_file_name))
        c.trailer_file_name.clear();
    if (c.top_uploader_count > MAX_TOP_UPLOADERS)
        c.top_uploader_count = MAX_TOP_UPLOADERS;
    return true;
}

void add_bracket(const char *line)
{
    RatioBracket *bracket = new (std::nothrow) RatioBracket();
    if (!bracket)
        err_fatal("%s: Out of memory\n", "KV");
    const char *p = line;
    bracket->complete = read_threshold(p, bracket->threshold) && read_integer(p, bracket->level);
    bracket->next = ratio_brackets.head;
    ratio_brackets.head = bracket;
}

// The next significant line; a read error or a missing line ends the run.
char *require_line(char line[CONFIG_LINE_SIZE], TextStream *file, const char *config_path)
{
    char *text = read_config_line(line, file);
    if (!text && text_failed(file))
        err_fatal("%s: Error reading file %s\n", "KV", config_path);
    if (!text)
        err_fatal("%s: %s\n", "KV", NOT_ENOUGH_LINES);
    return text;
}

bool is_trimmed_byte(unsigned char c)
{
    return c <= 0x1F || c >= 0x80;
}

} // namespace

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

char *read_config_line(char line[CONFIG_LINE_SIZE], TextStream *file)
{
    for (;;) {
        text_read_line(file, line, CONFIG_LINE_SIZE);
        significant_part(line);
        if (text_at_end(file))
            return nullptr;
        if (line[0] != '\0')
            return line;
    }
}

void read_config(const char *config_path, std::string &users_file_name)
{
    memset(protected_levels.is_protected, 0, sizeof protected_levels.is_protected);
    TextStream *file = text_open_read(config_path, FOLLOW_ANY_LINK);
    if (!file)
        err_fatal("%s: can't open %s\n", "KV", config_path);
    char line[CONFIG_LINE_SIZE];
    const char *p = require_line(line, file, config_path);
    read_name(p, users_file_name);
    p = require_line(line, file, config_path);
    read_name(p, run_config.users_list_file_name);
    protect_bounds(require_line(line, file, config_path));
    protect_listed_levels(require_line(line, file, config_path));
    if (!read_top_uploader_settings(require_line(line, file, config_path)))
        err_fatal("%s: %s\n", "KV", NOT_ENOUGH_LINES);
    while (const char *bracket_line = read_config_line(line, file))
        add_bracket(bracket_line);
    if (text_failed(file))
        err_fatal("%s: Error reading file %s\n", "KV", config_path);
    text_close(file);
}
