// The configuration check: the settings as kv's own reader leaves them,
// and a warning, with its line number and text, for what is probably a
// mistake that kv itself passes over without a word.
#include "check/check.h"

#include "config/config.h"
#include "levels/level_rules.h"
#include "platform/platform.h"
#include "run/run.h"
#include "users/user_record.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char *WHITE = " \t\n\v\f\r";
const char *config_name = "";
ConfigReading reading;           // what kv's reader found

void warn(CheckReport &report, const ConfigLine &line, const std::string &what)
{
    report.warnings.push_back(
        formatted("%s line %d: \"%s\": %s", config_name, line.number, line.written.c_str(), what.c_str()));
}

void warn_file(CheckReport &report, const std::string &what)
{
    report.warnings.push_back(what);
}

// kv's message without its line end.
std::string without_line_end(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Why line 5 is too short: the field kv found missing.
std::string short_line5_reason()
{
    const ConfigLine &line = reading.lines[4];
    const char *wanted[] = {"top uploader count", "top-uploader level", "top uploader file name"};
    int field = reading.line5_fields;
    std::string rest = line.data.substr(reading.line5_stop);
    std::string why = formatted("%s line %d \"%s\" is data line 5, where kv wants the %s", config_name, line.number,
                                line.written.c_str(), wanted[field]);
    if (rest.empty())
        return why + " and finds the line's end (data line 5 is: count, level, top uploader file, optional trailer)";
    why += formatted(" and finds \"%s\"", rest.c_str());
    if (rest[0] == ',')
        return why + ": separate the fields with spaces, not commas";
    if (field < 2)
        return why + ": a number must start with a digit (a letter O for a zero?)";
    return why;
}

// Why the file has fewer than five data lines.
std::string too_few_lines_reason()
{
    size_t count = reading.lines.size();
    std::string why = count == 0 ? formatted("%s has no data line", config_name)
                                 : formatted("%s has only %lu data line%s (the last is line %d)", config_name,
                                             (unsigned long)count, count == 1 ? "" : "s", reading.lines.back().number);
    why += "; kv needs five before the brackets: users file, users list, two protected bounds, further protected "
           "levels, top uploaders";
    if (reading.lost_line.number)
        why += formatted("; line %d has no line end, so kv does not read it", reading.lost_line.number);
    if (reading.ctrl_z_line)
        why += formatted("; a Ctrl-Z on line %d ends the file for kv", reading.ctrl_z_line);
    if (reading.looks_utf16)
        why += "; the file is UTF-16, save it as plain text";
    return why;
}

// A note when a fixed line's rest counted as a further data line.
std::string long_line_note()
{
    for (size_t i = 1; i < reading.lines.size() && i < 5; i++)
        if (reading.lines[i].continues_line)
            return formatted("; line %d is longer than 79 characters, so kv read its rest as a data line of its own",
                             reading.lines[i].number);
    return "";
}

// Why kv cannot open the configuration file.
std::string unopenable_because(const char *path, const FileProbe &file)
{
    char other[256];
    if (file.missing && probe_other_case(path, other))
        return formatted("there is no %s, but there is %s: names that differ in letter case are different files here",
                         path, other);
    if (file.missing)
        return formatted("there is no %s", path);
    if (!file.exists)
        return formatted("%s cannot be reached: %s", path, file.open_error);
    if (file.directory)
        return formatted("%s is a directory", path);
    if (!file.regular)
        return formatted("%s is not a regular file", path);
    return formatted("%s cannot be read: %s", path, file.open_error);
}

// Why kv would stop on the configuration.
std::string config_stop_reason(const char *path)
{
    if (reading.stop_message.compare(0, 15, "KV: can't open ") == 0) {
        FileProbe file;
        probe_file(path, file);
        char directory[1024];
        probe_current_directory(directory);
        std::string why = unopenable_because(path, file);
        return why + formatted(" (names resolve in %s)", directory);
    }
    if (reading.read_failed)
        return "the system could not read it";
    std::string cr_note;
    if (reading.lone_cr_line && !reading.looks_utf16)
        cr_note = formatted("; line %d has a CR without an LF, which ends no line for kv", reading.lone_cr_line);
    if (reading.lines.size() == 5)
        return short_line5_reason() + long_line_note() + cr_note +
               (reading.looks_utf16 ? "; the file is UTF-16, save it as plain text" : "");
    if (reading.lines.size() < 5)
        return too_few_lines_reason() + long_line_note() + cr_note;
    return "";
}

// What the reader noted about the file as a whole and its pieces: UTF-16,
// a CR that ends no line, long lines, a last line that kv does not read,
// text after a Ctrl-Z.
void check_file_shape(CheckReport &report)
{
    if (reading.looks_utf16)
        warn_file(report, formatted("%s is saved as UTF-16 text, which kv reads as bytes: save it as plain text "
                                    "(ANSI or UTF-8)", config_name));
    if (reading.lone_cr_line && !reading.looks_utf16)
        warn_file(report, formatted("%s line %d: a CR without an LF after it, which ends no line for kv: save the "
                                    "file with CR LF or LF line ends", config_name, reading.lone_cr_line));
    for (const ConfigLine &line : reading.lines)
        if (line.continues_line)
            warn(report, line, "a line longer than 79 characters: kv reads the rest of it as a further line");
    if (reading.lost_line.number)
        warn(report, reading.lost_line, "the last line has no line end: kv does not read it");
    if (reading.ctrl_z_line)
        warn_file(report, formatted("%s line %d: text after a Ctrl-Z: kv reads nothing from there on", config_name,
                                    reading.ctrl_z_line));
}

std::vector<std::string> split(const std::string &text, const char *delimiters)
{
    std::vector<std::string> tokens;
    size_t at = 0;
    while ((at = text.find_first_not_of(delimiters, at)) != std::string::npos) {
        size_t end = text.find_first_of(delimiters, at);
        tokens.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return tokens;
}


bool is_plain_integer(const std::string &token)
{
    size_t digits = token[0] == '+' || token[0] == '-' ? 1 : 0;
    return digits < token.size() && token.find_first_not_of("0123456789", digits) == std::string::npos;
}

// A number kv reads as an integer: a note when it is not one as written,
// or does not fit kv's 16 bits; `level` also wants it from 0 to 255.
void check_integer(CheckReport &report, const ConfigLine &line, const std::string &token, bool level)
{
    if (!is_plain_integer(token)) {
        warn(report, line, formatted("\"%s\" is not a plain integer", token.c_str()));
        return;
    }
    long value = strtol(token.c_str(), nullptr, 10);
    if (value > 32767 || value < -32768)
        warn(report, line, formatted("\"%s\" is outside -32768 to 32767: kv saturates it", token.c_str()));
    else if (level && (value < 0 || value > 255))
        warn(report, line, formatted("\"%s\" is not a level from 0 to 255", token.c_str()));
}

bool is_plain_threshold(const std::string &token)
{
    char *end = nullptr;
    strtod(token.c_str(), &end);
    return end && *end == '\0' && token.find_first_of("0123456789") != std::string::npos &&
           token.find_first_of("xXnNiIpP") == std::string::npos;
}

void check_protected_lines(CheckReport &report)
{
    const std::vector<ConfigLine> &lines = reading.lines;
    std::vector<std::string> bounds = split(lines[2].data, WHITE);
    if (bounds.size() < 2 && lines[2].data.find(',') != std::string::npos)
        warn(report, lines[2], "a comma between the bounds: kv reads the low bound only; use a space");
    else if (bounds.size() < 2)
        warn(report, lines[2], "two levels are wanted, low and high: a missing one protects nothing at its end");
    for (size_t i = 0; i < bounds.size() && i < 2; i++)
        check_integer(report, lines[2], bounds[i], false);
    if (bounds.size() >= 2 && is_plain_integer(bounds[0]) && is_plain_integer(bounds[1]) &&
        atol(bounds[0].c_str()) > atol(bounds[1].c_str()))
        warn(report, lines[2], "the low bound is above the high bound");
    for (const std::string &token : split(lines[3].data, "\t\n, "))
        check_integer(report, lines[3], token, true);
    int protected_count = 0;
    for (unsigned char flag : protected_levels.is_protected)
        protected_count += flag;
    if (protected_count == 256)
        warn(report, lines[2], "every level is protected: /S changes nobody");
}

void check_top_uploader_line(CheckReport &report)
{
    const ConfigLine &line = reading.lines[4];
    std::vector<std::string> fields = split(line.data, WHITE);
    check_integer(report, line, fields[0], false);
    if (fields.size() > 1)
        check_integer(report, line, fields[1], true);
    long count = run_config.top_uploader_count == 100 ? atol(fields[0].c_str()) : run_config.top_uploader_count;
    if (count > 100)
        warn(report, line, "more than 100 top uploaders: kv lists 100");
    if (count < 1)
        warn(report, line, "no top uploaders: /T lists nobody and the top-uploader level never applies");
    int16_t level = run_config.top_uploader_level;
    if (level != 0 && is_kept_level(level))
        warn(report, line, formatted("top uploaders get level %d, which kv never changes: they keep it for good", level));
}

// Whether a complete bracket after `line` in the file takes every ratio
// that this one would.
bool shadowed_later(const std::vector<ConfigLine> &lines, size_t at)
{
    for (size_t j = at + 1; j < lines.size(); j++)
        if (lines[j].bracket->complete && lines[j].bracket->threshold <= lines[at].bracket->threshold)
            return true;
    return false;
}

void check_brackets(CheckReport &report)
{
    const std::vector<ConfigLine> &lines = reading.lines;
    const RatioBracket *previous = nullptr;
    for (size_t i = 5; i < lines.size(); i++) {
        const ConfigLine &line = lines[i];
        const RatioBracket *b = line.bracket;
        std::vector<std::string> fields = split(line.data, WHITE);
        if (!b->complete && line.data.find(',') != std::string::npos) {
            warn(report, line, "a comma after the threshold: kv reads no level and passes over the line; use a space");
            continue;
        }
        if (!b->complete) {
            warn(report, line, "a bracket line needs a threshold and a level: kv passes over it");
            continue;
        }
        if (!is_plain_threshold(fields[0]))
            warn(report, line, formatted("\"%s\" is not a plain number", fields[0].c_str()));
        if (fields.size() > 1)
            check_integer(report, line, fields[1], true);
        if (is_kept_level(b->level))
            warn(report, line, formatted("users given level %d keep it for good: kv never changes that level", b->level));
        if (previous && b->threshold < previous->threshold)
            warn(report, line, "the brackets are not in ascending order of threshold");
        if (previous && b->threshold == previous->threshold)
            warn(report, line, "the same threshold as the line before: this line wins");
        if (previous && shadowed_later(lines, i))
            warn(report, line, "no ratio reaches this bracket: a later line takes every ratio it would");
        previous = b;
    }
}

// The users file, as a pass would read it: whole records and the rest.
void check_users_file(CheckReport &report)
{
    FileProbe file;
    probe_file(reading.users_file_name.c_str(), file);
    if (!file.regular)
        return; // foreseen as a stop
    if (file.size == 0)
        warn_file(report, formatted("the users file %s is empty", reading.users_file_name.c_str()));
    else if (file.size % RECORD_SIZE != 0)
        warn_file(report, formatted("the users file %s ends in %lld bytes that are no whole record",
                                    reading.users_file_name.c_str(), (long long)(file.size % RECORD_SIZE)));
}

void check_other_files(const char *path, CheckReport &report)
{
    const RunConfig &c = run_config;
    struct Named {
        const char *what;
        std::string name;
    };
    std::vector<Named> files = {{"the users file", reading.users_file_name},
                                {"its backup", make_backup_name(reading.users_file_name)},
                                {"the configuration file", path}};
    for (const Named &report_file : std::vector<Named>{{"the users list", c.users_list_file_name},
                                                       {"the top uploader file", c.top_uploader_file_name}})
        for (const Named &other : files)
            if (same_name(report_file.name, other.name))
                warn_file(report, formatted("%s is named as %s: kv does not write it", report_file.what, other.what));
    if (same_name(c.users_list_file_name, c.trailer_file_name))
        warn_file(report, "the users list is named as the trailer file: kv does not write it");
    if (same_name(c.users_list_file_name, c.top_uploader_file_name))
        warn_file(report, "the users list is named as the top uploader file: kv does not write the list");
    // kv writes a top uploader file that is also the trailer, and reads
    // that trailer as empty.
    if (same_name(c.top_uploader_file_name, c.trailer_file_name))
        warn_file(report, "the trailer is named as the top uploader file: kv writes the report with no trailer text");
}

// The protected levels as ranges: "0-10, 25, 90-255".
std::string protected_ranges()
{
    std::string text;
    for (int level = 0; level < 256; level++) {
        if (!protected_levels.is_protected[level])
            continue;
        int last = level;
        while (last < 255 && protected_levels.is_protected[last + 1])
            last++;
        text += (text.empty() ? "" : ", ") + (last == level ? formatted("%d", level) : formatted("%d-%d", level, last));
        level = last;
    }
    return text.empty() ? "none" : text;
}

void print_brackets()
{
    print("  ratio brackets, in the order kv tries them:\n");
    if (!ratio_brackets.head) {
        print("    none: /S changes no level by ratio\n");
        return;
    }
    float upper = INFINITY;
    const RatioBracket *lowest = nullptr;
    int lowest_line = 0;
    for (const RatioBracket *b = ratio_brackets.head; b; b = b->next) {
        int line = b->line;
        if (!b->complete) {
            print(formatted("    %-26s line %d\n", "(incomplete: passed over)", line));
            continue;
        }
        std::string range = b->threshold >= upper ? "(never reached)"
                            : std::isinf(upper)    ? formatted("%g or more", double(b->threshold))
                                                   : formatted("%g up to %g", double(b->threshold), double(upper));
        print(formatted("    %-26s level %-5d line %d\n", range.c_str(), b->level, line));
        if (b->threshold < upper)
            upper = b->threshold;
        lowest = b;
        lowest_line = line;
    }
    if (lowest)
        print(formatted("    %-26s level %-5d line %d (the first bracket line)\n",
                        formatted("below %g", double(upper)).c_str(), lowest->level, lowest_line));
}

void print_settings()
{
    const RunConfig &c = run_config;
    print(formatted("Configuration %s, as kv reads it:\n", config_name));
    if (reading.byte_order_mark)
        print("  (a UTF-8 byte-order mark at its start is skipped, as kv skips it)\n");
    print(formatted("  users file         %s\n", reading.users_file_name.c_str()));
    print(formatted("  users list         %s\n", c.users_list_file_name.c_str()));
    print(formatted("  protected levels   %s\n", protected_ranges().c_str()));
    int count = c.top_uploader_count < 0 ? 0 : c.top_uploader_count;
    std::string level = c.top_uploader_level ? formatted("level %d with /S", c.top_uploader_level) : "no level of their own";
    print(formatted("  top uploaders      %d, %s\n", count, level.c_str()));
    print(formatted("  top uploader file  %s\n", c.top_uploader_file_name.c_str()));
    print(formatted("  trailer            %s\n", c.trailer_file_name.empty() ? "none" : c.trailer_file_name.c_str()));
    print_brackets();
}

} // namespace

bool same_name(const std::string &a, const std::string &b)
{
    auto plain = [](const std::string &name) { return name.compare(0, 2, "./") == 0 ? name.substr(2) : name; };
    return !a.empty() && plain(a) == plain(b);
}

std::string formatted(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

bool check_configuration(const char *config_path, CheckReport &report)
{
    config_name = config_path;
    reading = read_configuration(config_path);
    check_file_shape(report);
    if (!reading.stop_message.empty()) {
        report.kv_error = without_line_end(reading.stop_message);
        report.stop_reason = config_stop_reason(config_path);
        return false;
    }
    check_protected_lines(report);
    check_top_uploader_line(report);
    check_brackets(report);
    print_settings();
    check_users_file(report);
    check_other_files(config_path, report);
    return report.kv_error.empty();
}

// The users file name that the configuration gave, for the other checks.
const std::string &checked_users_file()
{
    return reading.users_file_name;
}
