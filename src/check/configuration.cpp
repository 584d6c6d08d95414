// The configuration check: the settings as kv's own reader leaves them,
// and a warning, with its line number and text, for what is probably a
// mistake that kv itself passes over without a word.
#include "check/check.h"

#include "config/config.h"
#include "levels/level_rules.h"
#include "platform/platform.h"
#include "output/say.h"
#include "run/run.h"
#include "users/user_record.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char *WHITE = " \t\n\v\f\r";
// One configuration being checked: its name as given and what kv's
// reader found in it, handed to each check.
struct ConfigCheck {
    const char *name;
    ConfigReading reading;
};

// The length of the UTF-8 character that `lead` starts; 1 for any other byte.
size_t utf8_length(unsigned char lead)
{
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// A piece as a quote shows it. In a UTF-8 file a character that the cut
// at 79 bytes split between two pieces is left out of both, so that no
// quote holds half of one.
std::string quoted(const ConfigCheck &check, const ConfigLine &line)
{
    std::string text = line.written;
    if (!check.reading.names_in_utf8)
        return text;
    size_t start = 0;
    while (start < text.size() && (text[start] & 0xC0) == 0x80)
        start++;
    size_t end = text.size();
    for (size_t back = 1; back <= 3 && back <= end - start; back++) {
        unsigned char c = (unsigned char)text[end - back];
        if ((c & 0xC0) == 0x80)
            continue;
        if (utf8_length(c) > back)
            end -= back;
        break;
    }
    return text.substr(start, end - start);
}

void warn(const ConfigCheck &check, CheckReport &report, const ConfigLine &line, const std::string &what)
{
    report.warnings.push_back(
        formatted("%s line %d: \"%s\": %s", check.name, line.number, quoted(check, line).c_str(), what.c_str()));
}

void warn_file(CheckReport &report, const std::string &what)
{
    report.warnings.push_back(what);
}

// A warning of a mistake that makes /S move users the sysop does not
// mean to: a number read otherwise than written, a bracket no ratio
// reaches or that kv does not read at all.
void warn_of_moves(const ConfigCheck &check, CheckReport &report, const ConfigLine &line, const std::string &what)
{
    warn(check, report, line, what);
    report.moves_users_wrongly = true;
}

// kv's message without its line end.
std::string without_line_end(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Why line 5 is too short: the field kv found missing.
std::string short_line5_reason(const ConfigCheck &check)
{
    const ConfigLine &line = check.reading.lines[4];
    const char *wanted[] = {"top uploader count", "top-uploader level", "top uploader file name"};
    int field = check.reading.line5_fields;
    std::string rest = line.data.substr(check.reading.line5_stop);
    std::string why = formatted("%s line %d \"%s\" is data line 5, where kv wants the %s", check.name, line.number,
                                quoted(check, line).c_str(), wanted[field]);
    if (rest.empty())
        return why + " and finds the line's end (data line 5 is: count, level, top uploader file, optional trailer)";
    why += formatted(" and finds \"%s\"", rest.c_str());
    // A line moved down by the rest of a long one is not itself wrong:
    // the long line's note says what to mend.
    for (size_t i = 1; i < 5; i++)
        if (check.reading.lines[i].continues_line)
            return why;
    if (rest[0] == ',')
        return why + ": separate the fields with spaces, not commas";
    if (field < 2)
        return why + ": a number must start with a digit (a letter O for a zero?)";
    return why;
}

// Why the file has fewer than five data lines.
std::string too_few_lines_reason(const ConfigCheck &check)
{
    size_t count = check.reading.lines.size();
    std::string why = count == 0 ? formatted("%s has no data line", check.name)
                                 : formatted("%s has only %lu data line%s (the last is line %d)", check.name,
                                             (unsigned long)count, count == 1 ? "" : "s",
                                             check.reading.lines.back().number);
    why += "; kv needs five before the brackets: users file, users list, two protected bounds, further protected "
           "levels, top uploaders";
    if (check.reading.ctrl_z_line)
        why += formatted("; a Ctrl-Z on line %d ends the file for kv", check.reading.ctrl_z_line);
    if (check.reading.looks_utf16)
        why += "; the file is UTF-16, save it as plain text";
    return why;
}

// A note when a fixed line's rest counted as a further data line.
std::string long_line_note(const ConfigCheck &check)
{
    for (size_t i = 1; i < check.reading.lines.size() && i < 5; i++)
        if (check.reading.lines[i].continues_line)
            return formatted("; line %d is longer than 79 bytes, so kv read its rest as a data line of its "
                             "own: shorten it to 79 bytes, its comment included",
                             check.reading.lines[i].number);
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
    return formatted("%s cannot read %s (%s), which belongs to %s", running_as().c_str(), path, file.open_error,
                     owner_name(file.owner).c_str());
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

// The shapes of data lines 3 and 5, by which a line out of place shows:
// line 3 starts with a number, line 5 has two numbers and a name.
bool bounds_shaped(const ConfigLine *line)
{
    int16_t value;
    size_t used;
    const char *data = line->data.c_str();
    return read_config_integer(data + strspn(data, WHITE), value, used);
}

bool top_line_shaped(const ConfigLine *line)
{
    std::vector<std::string> fields = split(line->data, WHITE);
    return fields.size() >= 3 && is_plain_integer(fields[0]) && is_plain_integer(fields[1]);
}

// True when these would be data lines 1 to 5 of the right shapes; a null
// line stands for one that is not there.
bool fits_fixed_lines(const std::vector<const ConfigLine *> &fixed)
{
    return fixed.size() >= 5 && (!fixed[2] || bounds_shaped(fixed[2])) && (!fixed[4] || top_line_shaped(fixed[4]));
}

// Which data line each physical line became, for lines 1 to 5.
std::string data_lines_read(const ConfigCheck &check)
{
    const char *roles[] = {"the users file", "the users list", "the protected bounds", "further protected levels",
                           "the top uploaders"};
    std::string text = "kv reads";
    for (size_t i = 0; i < check.reading.lines.size() && i < 5; i++)
        text += formatted("%s line %d as data line %lu (%s)", i ? "," : "", check.reading.lines[i].number,
                          (unsigned long)(i + 1), roles[i]);
    return text;
}

// A note when the fixed lines look shifted by one: a data line too many,
// or one left empty (kv skips empty lines); "" when they do not.
std::string misplaced_line_note(const ConfigCheck &check)
{
    const std::vector<ConfigLine> &lines = check.reading.lines;
    std::vector<const ConfigLine *> fixed;
    for (const ConfigLine &line : lines)
        fixed.push_back(&line);
    if (check.reading.after_short_line5.number)
        fixed.push_back(&check.reading.after_short_line5);
    if (lines.size() < 4 || fits_fixed_lines(fixed))
        return "";
    for (size_t extra = fixed.size() >= 6 ? 5 : 0; extra-- > 0;) {
        std::vector<const ConfigLine *> without = fixed;
        without.erase(without.begin() + long(extra));
        if (fits_fixed_lines(without))
            return formatted("line %d \"%s\" looks like one data line too many: ", lines[extra].number,
                             quoted(check, lines[extra]).c_str()) +
                   data_lines_read(check);
    }
    std::vector<const ConfigLine *> with_gap = fixed;
    with_gap.insert(with_gap.begin() + 3, nullptr);
    if (fits_fixed_lines(with_gap))
        return formatted("line %d \"%s\" reads like data line 5, but kv takes it for data line 4: kv skips empty "
                         "lines and ; comments, so a data line left empty keeps no place (a line of spaces keeps "
                         "it); ",
                         lines[3].number, quoted(check, lines[3]).c_str()) +
               data_lines_read(check);
    return "";
}

// Why kv would stop on the configuration.
std::string config_stop_reason(const ConfigCheck &check, const char *path)
{
    if (check.reading.cant_open) {
        FileProbe file;
        probe_file(path, file);
        char directory[1024];
        probe_current_directory(directory);
        std::string why = unopenable_because(path, file);
        return why + formatted(" (names resolve in %s)", directory);
    }
    if (check.reading.read_failed)
        return "the system could not read it";
    if (check.reading.others_can_change) {
        char name[64];
        probe_user_name(probe_user(), name);
        return formatted("kv, running as %s, reads a configuration only when no one but %s and root can change it: "
                         "give it to %s and take the others' write permission away",
                         name, name, name);
    }
    std::string cr_note;
    if (check.reading.lone_cr_line && !check.reading.looks_utf16)
        cr_note = formatted("; line %d has a CR without an LF, which ends no line for kv", check.reading.lone_cr_line);
    // A line out of place explains what follows from it: said first.
    std::string misplaced = misplaced_line_note(check);
    if (!misplaced.empty())
        misplaced += "; so ";
    if (check.reading.lines.size() == 5)
        return misplaced + short_line5_reason(check) + long_line_note(check) + cr_note +
               (check.reading.looks_utf16 ? "; the file is UTF-16, save it as plain text" : "");
    if (check.reading.lines.size() < 5)
        return misplaced + too_few_lines_reason(check) + long_line_note(check) + cr_note;
    return "";
}

// What the reader noted about the file as a whole and its pieces: UTF-16,
// a CR that ends no line, long lines, text after a Ctrl-Z.
void check_file_shape(const ConfigCheck &check, CheckReport &report)
{
    if (check.reading.looks_utf16)
        warn_file(report, formatted("%s is saved as UTF-16 text, which kv reads as bytes: save it as plain text "
                                    "(ANSI or UTF-8)", check.name));
    if (check.reading.lone_cr_line && !check.reading.looks_utf16)
        warn_file(report, formatted("%s line %d: a CR without an LF after it, which ends no line for kv: save the "
                                    "file with CR LF or LF line ends", check.name, check.reading.lone_cr_line));
    // A UTF-16 file's lines are long because of its NUL bytes: one warning
    // says what is wrong with it.
    for (const ConfigLine &line : check.reading.lines)
        if (line.continues_line && !check.reading.looks_utf16)
            warn(check, report, line, "a line longer than 79 bytes: kv reads the rest of it as a further line");
    if (check.reading.ctrl_z_line)
        warn_file(report, formatted("%s line %d: text after a Ctrl-Z: kv reads nothing from there on", check.name,
                                    check.reading.ctrl_z_line));
}

// What kv makes of a token that is no plain integer: the number it reads
// from its start, with a hint where a letter O stands for a zero.
std::string read_as(const std::string &token)
{
    int16_t value = 0;
    size_t used = 0;
    bool read = read_config_integer(token.c_str(), value, used);
    std::string what = read ? formatted("kv reads %d", value) : std::string("kv reads no number there");
    if (token.find_first_of("Oo", used) == used)
        what += " (a letter O for a zero?)";
    return what;
}


// A number kv reads as an integer: a note when it is not one as written,
// or does not fit kv's 16 bits; `level` also wants it from 0 to 255.
void check_integer(const ConfigCheck &check, CheckReport &report, const ConfigLine &line, const std::string &token,
                   bool level)
{
    if (!is_plain_integer(token)) {
        warn_of_moves(check, report, line, formatted("\"%s\" is not a plain integer: %s", token.c_str(),
                                              read_as(token).c_str()));
        return;
    }
    long value = strtol(token.c_str(), nullptr, 10);
    if (value > 32767 || value < -32768)
        warn_of_moves(check, report, line,
                      formatted("\"%s\" is outside -32768 to 32767: kv saturates it", token.c_str()));
    else if (level && (value < 0 || value > 255))
        warn(check, report, line, formatted("\"%s\" is not a level from 0 to 255", token.c_str()));
}

bool is_plain_threshold(const std::string &token)
{
    char *end = nullptr;
    strtod(token.c_str(), &end);
    return end && *end == '\0' && token.find_first_of("0123456789") != std::string::npos &&
           token.find_first_of("xXnNiIpP") == std::string::npos;
}

// What kv protects by line 3, as it reads the bounds.
std::string protected_bounds_read(const ConfigCheck &check)
{
    int16_t low, high;
    int bounds = read_protected_bounds(check.reading.lines[2].data.c_str(), low, high);
    if (bounds == 0)
        return "no level by this line: it reads no bound";
    std::string start = low < 0 ? std::string("no level at the bottom") : formatted("levels 0 to %d", low);
    if (bounds == 1)
        return start + " and none at the top: it reads no high bound";
    return start + (high > 255 ? std::string(" and none at the top") : formatted(" and %d to 255", high));
}

void check_protected_lines(const ConfigCheck &check, CheckReport &report)
{
    const std::vector<ConfigLine> &lines = check.reading.lines;
    std::vector<std::string> bounds = split(lines[2].data, WHITE);
    bool comma = bounds.size() < 2 && lines[2].data.find(',') != std::string::npos;
    if (comma)
        warn_of_moves(check, report, lines[2], "a comma between the bounds: kv reads the low bound only; use a space");
    else if (bounds.size() < 2)
        warn(check, report, lines[2], "two levels are wanted, low and high: a missing one protects nothing at its end");
    bool plain = true;
    // The token with the comma has had its warning; a low bound that is no
    // plain integer ends kv's reading of the line.
    for (size_t i = 0; i < bounds.size() && i < 2 && plain && !comma; i++) {
        check_integer(check, report, lines[2], bounds[i], false);
        plain = is_plain_integer(bounds[i]);
    }
    if (!plain)
        warn(check, report, lines[2], "kv protects " + protected_bounds_read(check));
    if (bounds.size() >= 2 && is_plain_integer(bounds[0]) && is_plain_integer(bounds[1]) &&
        atol(bounds[0].c_str()) > atol(bounds[1].c_str()))
        warn(check, report, lines[2], "the low bound is above the high bound");
    for (const std::string &token : split(lines[3].data, "\t\n, "))
        check_integer(check, report, lines[3], token, true);
    int protected_count = 0;
    for (unsigned char flag : protected_levels.is_protected)
        protected_count += flag;
    if (protected_count == 256)
        warn(check, report, lines[2], "every level is protected: /S changes nobody");
}

// A level /S gives that no later night changes again: kv keeps 0, 99
// and more and the protected levels, and no board level lies outside 0
// to 255.
bool is_out_of_reach(int16_t level)
{
    return level < 0 || is_kept_level(level);
}

// With every level protected /S gives no level at all, out of reach or not.
bool every_level_protected()
{
    for (unsigned char flag : protected_levels.is_protected)
        if (!flag)
            return false;
    return true;
}

// What a sysop who means such a level does.
std::string meant_by_hand(const ConfigCheck &check)
{
    return formatted("if you mean it, run that night's kv %s /S by hand", check.name);
}

void check_top_uploader_line(const ConfigCheck &check, CheckReport &report)
{
    const ConfigLine &line = check.reading.lines[4];
    std::vector<std::string> fields = split(line.data, WHITE);
    check_integer(check, report, line, fields[0], false);
    // The level's range is told with its reach, below.
    if (fields.size() > 1)
        check_integer(check, report, line, fields[1], false);
    long count = run_config.top_uploader_count == 100 ? atol(fields[0].c_str()) : run_config.top_uploader_count;
    if (count > 100)
        warn_of_moves(check, report, line, "more than 100 top uploaders: kv lists 100");
    if (count < 1)
        warn(check, report, line, "no top uploaders: /T lists nobody and the top-uploader level never applies");
    int16_t level = run_config.top_uploader_level;
    // A level that no one is given (no top uploaders, or every level
    // protected) is in no one's way.
    if (level != 0 && count >= 1 && is_out_of_reach(level) && !every_level_protected())
        warn_of_moves(check, report, line,
                      formatted("top uploaders get level %d, %s; %s", level,
                                level > 255 || level < 0 ? "which is not a level from 0 to 255"
                                                         : "which kv never changes: they keep it for good",
                                meant_by_hand(check).c_str()));
}

// Where each word of a line's data starts.
std::vector<size_t> word_starts(const std::string &data)
{
    std::vector<size_t> starts;
    for (size_t at = data.find_first_not_of(WHITE); at != std::string::npos;
         at = data.find_first_not_of(WHITE, data.find_first_of(WHITE, at)))
        starts.push_back(at);
    return starts;
}

std::string without_trailing_white(const std::string &text)
{
    size_t end = text.find_last_not_of(WHITE);
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The last part of a path, after its last separator.
std::string last_part(const std::string &path)
{
    size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool has_extension(const std::string &path)
{
    size_t dot = last_part(path).rfind('.');
    return dot != std::string::npos && dot > 0 && dot + 1 < last_part(path).size();
}

// Words after a name that read as more of the same path: a further
// directory, or a file name with an extension at the end.
bool looks_like_rest_of_path(const std::string &rest)
{
    return rest.find_first_of("\\/") != std::string::npos || has_extension(rest);
}

// A word that starts a path of its own: a drive, a root or a "." part.
bool starts_a_path(const std::string &word)
{
    return (word.size() > 1 && word[1] == ':') || word[0] == '\\' || word[0] == '/' || word[0] == '.';
}

// The name at word `first` of the line runs on past a space: kv reads
// the name up to the space alone and passes over or misreads the rest.
void warn_name_with_spaces(const ConfigCheck &check, CheckReport &report, const ConfigLine &line, const char *what,
                           size_t first, size_t rest_at)
{
    std::string path = without_trailing_white(line.data.substr(first));
    std::string name = path.substr(0, path.find_first_of(WHITE));
    std::string rest = without_trailing_white(line.data.substr(rest_at));
    char short_name[256];
    // Hosts where "/" separates directories have no short form of a name.
    std::string advice = probe_short_name(path.c_str(), short_name)
                             ? formatted("write its short form %s (as dir /x shows it)", short_name)
                         : file_slash_separates_directories()
                             ? "rename it, or a directory of its path, without spaces, or name a link to it "
                               "whose name has none"
                             : "write its short 8.3 form (as dir /x shows it) or a path without spaces";
    warn(check, report, line,
         formatted("a name ends at the first space: kv reads the %s as \"%s\" and passes over \"%s\"; %s",
                                 what, name.c_str(), rest.c_str(), advice.c_str()));
}

// Names that hold a space: data lines 1 and 2 are a name alone, and on
// line 5 the words after the trailer are passed over, or the trailer is
// the rest of the top uploader file's path.
void check_names_with_spaces(const ConfigCheck &check, CheckReport &report)
{
    const char *what[] = {"users file", "users list"};
    for (size_t i = 0; i < 2; i++) {
        std::vector<size_t> words = word_starts(check.reading.lines[i].data);
        if (words.size() > 1 && looks_like_rest_of_path(check.reading.lines[i].data.substr(words[1]))) {
            warn_name_with_spaces(check, report, check.reading.lines[i], what[i], words[0], words[1]);
            // The run would read another file as the users file.
            if (i == 0)
                report.moves_users_wrongly = true;
        }
    }
    const ConfigLine &line = check.reading.lines[4];
    std::vector<size_t> words = word_starts(line.data);
    if (words.size() > 4 && looks_like_rest_of_path(line.data.substr(words[4])))
        warn_name_with_spaces(check, report, line, "trailer", words[3], words[4]);
    if (words.size() == 4) {
        std::string top = run_config.top_uploader_file_name, trailer = run_config.trailer_file_name;
        if (!has_extension(top) && trailer.find_first_of("\\/") != std::string::npos && !starts_a_path(trailer))
            warn_name_with_spaces(check, report, line, "top uploader file", words[2], words[3]);
    }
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

void check_brackets(const ConfigCheck &check, CheckReport &report)
{
    const std::vector<ConfigLine> &lines = check.reading.lines;
    const RatioBracket *previous = nullptr;
    for (size_t i = 5; i < lines.size(); i++) {
        const ConfigLine &line = lines[i];
        const RatioBracket *b = line.bracket;
        std::vector<std::string> fields = split(line.data, WHITE);
        // A bracket line kv passes over is a bracket /S never gives; the
        // rest of a long line (a comment's, say) was none.
        auto passed_over = line.continues_line ? warn : warn_of_moves;
        if (!b->complete && line.data.find(',') != std::string::npos) {
            passed_over(check, report, line,
                        "a comma after the threshold: kv reads no level and passes over the line; use a space");
            continue;
        }
        if (!b->complete) {
            bool letter_o = !fields.empty() && fields[0].find_first_of("Oo") != std::string::npos;
            passed_over(check, report, line,
                        std::string("a bracket line needs a threshold and a level: kv passes over it") +
                            (letter_o ? formatted(" (\"%s\": a letter O for a zero?)", fields[0].c_str()) : ""));
            continue;
        }
        if (!is_plain_threshold(fields[0]))
            warn_of_moves(check, report, line, formatted("\"%s\" is not a plain number", fields[0].c_str()));
        // The level's range is told with its reach.
        if (fields.size() > 1)
            check_integer(check, report, line, fields[1], false);
        bool gives_levels = !every_level_protected();
        if (gives_levels && (b->level < 0 || b->level > 255))
            warn_of_moves(check, report, line,
                          formatted("users given level %d are out of reach: it is not a level from 0 to 255; %s",
                                    b->level, meant_by_hand(check).c_str()));
        else if (gives_levels && is_out_of_reach(b->level))
            warn_of_moves(check, report, line,
                          formatted("users given level %d keep it for good: kv never changes that level; %s",
                                    b->level, meant_by_hand(check).c_str()));
        if (previous && b->threshold < previous->threshold)
            warn_of_moves(check, report, line, "the brackets are not in ascending order of threshold");
        if (previous && b->threshold == previous->threshold)
            warn(check, report, line, "the same threshold as the line before: this line wins");
        if (previous && shadowed_later(lines, i))
            warn_of_moves(check, report, line,
                          "no ratio reaches this bracket: a later line takes every ratio it would");
        previous = b;
    }
}

// What a last-call field holds: a date as boards write it (MM-DD-YY),
// nothing (a field never filled), or something else.
enum LastCall { LAST_CALL_EMPTY, LAST_CALL_DATE, LAST_CALL_OTHER };

LastCall last_call_of(const unsigned char *field)
{
    bool empty = true, date = true;
    for (int i = 0; i < 8; i++) {
        empty = empty && (field[i] == 0 || field[i] == ' ');
        bool digit = field[i] >= '0' && field[i] <= '9';
        date = date && (i == 2 || i == 5 ? field[i] == '-' || field[i] == '/' : digit);
    }
    return empty ? LAST_CALL_EMPTY : date ? LAST_CALL_DATE : LAST_CALL_OTHER;
}

const int RECORDS_JUDGED = 4096;     // the file's first records tell its kind

// Of the first records of the users file, those whose last-call field
// holds a date, those where it holds something else (neither a date nor
// empty), and how many were looked at.
void count_dates(const char *name, long &dates, long &odd, long &records)
{
    std::vector<unsigned char> head(size_t(RECORDS_JUDGED) * RECORD_SIZE);
    const unsigned char *start = head.data();
    int64_t got = probe_read_start(name, head.data(), int64_t(head.size()));
    dates = odd = records = 0;
    for (int64_t at = 0; at + RECORD_SIZE <= got; at += RECORD_SIZE, records++) {
        LastCall last_call = last_call_of(start + at + LAST_ON_OFFSET);
        dates += last_call == LAST_CALL_DATE;
        odd += last_call == LAST_CALL_OTHER;
    }
}

// The users file does not look like the board's: the nightly job runs
// nothing, and the advice says what to check.
void not_the_boards_users_file(CheckReport &report, const std::string &warning, const std::string &advice)
{
    report.warnings.push_back(warning);
    if (report.not_users_file.empty())
        report.not_users_file = advice;
}

// True when the file `users` is, byte for byte, the start of `backup`.
bool is_prefix_of(const char *users, const std::string &backup)
{
    UsersFile a{file_open_read(users), users}, b{file_open_read(backup.c_str()), backup.c_str()};
    bool same = a.file != NO_FILE && b.file != NO_FILE;
    std::vector<RecordChunk> backup_chunk(1); // the call's own, beside the run's
    for (long got; same && (got = read_chunk(a, record_chunk)) > 0;)
        same = read_chunk(b, backup_chunk[0]) >= got &&
               memcmp(record_chunk.bytes, backup_chunk[0].bytes, size_t(got)) == 0;
    if (a.file != NO_FILE)
        file_close(a.file);
    if (b.file != NO_FILE)
        file_close(b.file);
    return same;
}

const int64_t BACKUP_RECORDS_COMPARED = 20;  // fewer: a board too small to tell a purge by its size

// The users file against its backup, which holds it as the last /S found
// it: cut short (a prefix of the backup, or a partial record and shorter)
// or with fewer than three quarters of its records.
void check_against_backup(const char *name, const FileProbe &file, CheckReport &report)
{
    std::string backup_name = make_backup_name(name);
    FileProbe backup;
    probe_file(backup_name.c_str(), backup);
    if (!backup.regular || file.size >= backup.size)
        return;
    const char *backup_text = backup_name.c_str();
    std::string cut_advice = formatted("check what cut it short; %s holds the users file as the last /S found it",
                                       backup_text);
    if (file.size % RECORD_SIZE != 0) {
        not_the_boards_users_file(report,
                                  formatted("the users file %s has been cut short: it ends in a partial record and "
                                            "holds %lld bytes, its backup %s %lld",
                                            name, (long long)file.size, backup_text, (long long)backup.size),
                                  cut_advice);
        return;
    }
    if (is_prefix_of(name, backup_name)) {
        not_the_boards_users_file(report,
                                  formatted("the users file %s has been cut short: its %lld bytes are the first %lld "
                                            "of the %lld of its backup %s",
                                            name, (long long)file.size, (long long)file.size, (long long)backup.size,
                                            backup_text),
                                  cut_advice);
        return;
    }
    int64_t records = file.size / RECORD_SIZE, backup_records = backup.size / RECORD_SIZE;
    if (backup_records >= BACKUP_RECORDS_COMPARED && records * 4 < backup_records * 3)
        not_the_boards_users_file(report,
                                  formatted("the users file %s holds %lld records, fewer than three quarters of the "
                                            "%lld of its backup %s",
                                            name, (long long)records, (long long)backup_records, backup_text),
                                  formatted("check what removed the users; if it was a purge you meant, run kv %s /S "
                                            "by hand once",
                                            report.config_file.c_str()));
}

// The users file, as a pass would read it: whole records that look like
// users' records, and the rest; and beside its backup.
void check_users_file(const ConfigCheck &check, CheckReport &report)
{
    const char *name = check.reading.users_file_name.c_str();
    FileProbe file;
    probe_file(name, file);
    if (!file.regular)
        return; // foreseen as a stop
    if (file.size == 0) {
        not_the_boards_users_file(report, formatted("the users file %s is empty", name),
                                  formatted("check what emptied it; %s holds the users file as the last /S found it",
                                            make_backup_name(name).c_str()));
        return;
    }
    if (file.size % RECORD_SIZE != 0)
        warn_file(report, formatted("the users file %s ends in %lld bytes that are no whole record", name,
                                    (long long)(file.size % RECORD_SIZE)));
    // Empty fields say nothing (records of another size with runs of
    // zeros have many): the filled ones decide.
    long dates, odd, records;
    count_dates(name, dates, odd, records);
    if (odd <= dates) {
        check_against_backup(name, file, report);
        return;
    }
    not_the_boards_users_file(
        report,
        formatted("the users file %s does not look like a file of 152-byte users records: of its first %ld records, "
                  "%ld hold at byte 87 neither a date of last call nor an empty field, and %ld a date (another file, "
                  "a text file, or records of another size?): /S would write levels into other fields",
                  name, records, odd, dates),
        formatted("check that data line 1 of %s names the board's users file", check.name));
}

void check_other_files(const ConfigCheck &check, const char *path, CheckReport &report)
{
    const RunConfig &c = run_config;
    struct Named {
        const char *what;
        std::string name;
    };
    std::vector<Named> files = {{"the users file", check.reading.users_file_name},
                                {"its backup", make_backup_name(check.reading.users_file_name)},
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
    // kv writes no report over an existing trailer; without one it writes
    // the top uploader file, and reads it as an empty trailer.
    if (same_name(c.top_uploader_file_name, c.trailer_file_name))
        warn_file(report, "the trailer is named as the top uploader file: kv writes no report over the trailer, and "
                          "while there is none it writes the report with no trailer text");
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

void print_brackets(bool quiet)
{
    print(quiet, "  ratio brackets, in the order kv tries them:\n");
    if (!ratio_brackets.head) {
        print(quiet, "    none: /S changes no level by ratio\n");
        return;
    }
    float upper = INFINITY;
    const RatioBracket *lowest = nullptr;
    int lowest_line = 0;
    for (const RatioBracket *b = ratio_brackets.head; b; b = b->next) {
        int line = b->line;
        if (!b->complete) {
            print(quiet, formatted("    %-26s line %d\n", "(incomplete: passed over)", line));
            continue;
        }
        std::string range = b->threshold >= upper ? "(never reached)"
                            : std::isinf(upper)    ? formatted("%g or more", double(b->threshold))
                                                   : formatted("%g up to %g", double(b->threshold), double(upper));
        print(quiet, formatted("    %-26s level %-5d line %d\n", range.c_str(), b->level, line));
        if (b->threshold < upper)
            upper = b->threshold;
        lowest = b;
        lowest_line = line;
    }
    if (lowest)
        print(quiet, formatted("    %-26s level %-5d line %d (the first bracket line)\n",
                        formatted("below %g", double(upper)).c_str(), lowest->level, lowest_line));
}

void print_settings(const ConfigCheck &check, bool quiet)
{
    const RunConfig &c = run_config;
    print(quiet, formatted("Configuration %s, as kv reads it:\n", check.name));
    if (check.reading.byte_order_mark)
        print(quiet, "  (a UTF-8 byte-order mark at its start is skipped, as kv skips it)\n");
    if (const char *encoding = file_names_encoding(); *encoding)
        print(quiet, formatted("  (its file names are in %s)\n", encoding));
    print(quiet, formatted("  users file         %s\n", check.reading.users_file_name.c_str()));
    print(quiet, formatted("  users list         %s\n", c.users_list_file_name.c_str()));
    print(quiet, formatted("  protected levels   %s\n", protected_ranges().c_str()));
    int count = c.top_uploader_count < 0 ? 0 : c.top_uploader_count;
    std::string level = c.top_uploader_level ? formatted("level %d with /S", c.top_uploader_level) : "no level of their own";
    print(quiet, formatted("  top uploaders      %d, %s\n", count, level.c_str()));
    print(quiet, formatted("  top uploader file  %s\n", c.top_uploader_file_name.c_str()));
    print(quiet, formatted("  trailer            %s\n", c.trailer_file_name.empty() ? "none" : c.trailer_file_name.c_str()));
    print_brackets(quiet);
}

} // namespace

bool same_name(const std::string &a, const std::string &b)
{
    auto plain = [](const std::string &name) { return name.compare(0, 2, "./") == 0 ? name.substr(2) : name; };
    return !a.empty() && plain(a) == plain(b);
}

std::string formatted(const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

bool check_configuration(const char *config_path, CheckReport &report)
{
    const ConfigCheck check{config_path, read_configuration(config_path)};
    report.config_file = config_path;
    report.users_file = check.reading.users_file_name;
    if (std::string refused = refusal_text(check.reading.refused); !refused.empty()) {
        report.kv_error = refused;
        report.stop_reason = formatted("kv runs as root here, and the directory of %s can be written by another "
                                       "user: run kv in the board's own directory, as its account",
                                       config_path);
        return false;
    }
    check_file_shape(check, report);
    if (!check.reading.stop_message.empty()) {
        report.kv_error = without_line_end(check.reading.stop_message);
        report.stop_reason = config_stop_reason(check, config_path);
        return false;
    }
    std::string misplaced = misplaced_line_note(check);
    if (!misplaced.empty()) {
        report.warnings.push_back(formatted("%s ", check.name) + misplaced);
        report.moves_users_wrongly = true;
    }
    check_names_with_spaces(check, report);
    check_protected_lines(check, report);
    check_top_uploader_line(check, report);
    check_brackets(check, report);
    print_settings(check, report.quiet);
    check_users_file(check, report);
    check_other_files(check, config_path, report);
    return report.kv_error.empty();
}

