// The configuration file: the run's settings, the protected security
// levels and the ratio brackets, read once at the start of every run.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>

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

// Reads the configuration file, fills the tables above and stores the
// users file name. Every failure ends the program.
void read_config(const char *config_path, std::string &users_file_name);

// One piece of a line as the reader takes it: trailing control bytes and
// bytes from 0x80 to 0xFF removed, then cut at the first ';'. An empty
// result is no significant line.
char *significant_part(char *piece);

// The next significant line of the file, trimmed and cut at its comment;
// nullptr once the end of the file has been met.
char *read_config_line(char line[CONFIG_LINE_SIZE], TextStream *file);
