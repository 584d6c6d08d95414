// The configuration file: the run's settings, the protected security
// levels and the ratio brackets, read once at the start of every run.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <vector>

struct RunConfig {
    std::string users_list_file_name;   // line 2
    int16_t top_uploader_count;         // line 5, at most 100
    int16_t top_uploader_level;         // line 5; 0 turns the rule off
    std::string top_uploader_file_name; // line 5
    std::string trailer_file_name;      // line 5; empty: no trailer
};

// 256 flags by security level; a set flag keeps users at that level as
// they are.
struct ProtectedLevelTable {
    unsigned char is_protected[256];
};

struct RatioBracket {
    int16_t level;                      // the level this bracket gives
    float threshold;                    // lowest ratio that reaches it
    bool complete;                      // its line gave both values
    int line;                           // its physical line in the file, from 1
    RatioBracket *next;                 // the bracket of the line before
};

// Brackets in reverse file order: the last bracket line at the head.
struct RatioBracketList {
    RatioBracket *head;
};

extern RunConfig run_config;
extern ProtectedLevelTable protected_levels;
extern RatioBracketList ratio_brackets;

const size_t CONFIG_LINE_SIZE = 80;

// A significant line of the configuration file, as the reader took it.
struct ConfigLine {
    int number;                   // its physical line in the file, from 1
    std::string written;          // the piece as the file has it, without its line end
    std::string data;             // what its fields are read from: trimmed, cut at ';'
    bool continues_line;          // the rest of a physical line longer than 79 characters
    const RatioBracket *bracket;  // the bracket made of it; nullptr for lines 1 to 5
};

// Everything one reading of the configuration file found, besides the
// tables it filled.
struct ConfigReading {
    std::string stop_message;     // the message kv stops with, line end included; empty when read whole
    std::string users_file_name;
    std::vector<ConfigLine> lines;    // every significant line read, in file order: lines 1 to 5, then brackets
    bool cant_open;               // the stop is a file that could not be opened
    RefusalResult refused;        // ... which the host refused to open, and why
    bool read_failed;             // the stop is a read error, not a short file
    bool others_can_change;       // the stop is a file that others than kv's user and root can change
    int line5_fields;             // fields line 5 gave (the count, the level, the names)
    size_t line5_stop;            // where in line 5's data the first missing field was looked for
    bool byte_order_mark;         // a UTF-8 byte-order mark at the start was skipped
    bool names_in_utf8;           // its names are UTF-8: a byte-order mark, or UTF-8 text
                                  // with a character beyond ASCII; else the host's own
    bool looks_utf16;             // the file starts as UTF-16 text does
    ConfigLine after_short_line5; // the significant line after a line 5 that fell short; number 0 if none
    int ctrl_z_line;              // physical line of a Ctrl-Z with text after it; 0 if none
    int lone_cr_line;             // physical line holding a CR that ends no line (no LF after it); 0 if none
};

// An integer as kv reads one: an optional sign and the digits after it,
// saturated to 16 bits; false when there is no digit. `used` counts the
// bytes it took.
bool read_config_integer(const char *text, int16_t &value, size_t &used);

// Line 3's bounds as kv reads them: how many it found (0, 1 or 2).
int read_protected_bounds(const char *line, int16_t &low, int16_t &high);

// Reads the configuration file into the tables above, starting them
// afresh, and tells what it read or the message the run stops with. The
// names that follow go to the file calls in the encoding it decided.
ConfigReading read_configuration(const char *config_path);

// Reads the configuration file, fills the tables above and stores the
// users file name. Every failure ends the program.
void read_config(const char *config_path, std::string &users_file_name);
