// Parsing the command line and the usage text.
#include "main/cli.h"

#include "platform/platform.h"
#include "output/say.h"

#include <cstring>

namespace {

// Sorts the arguments into switches, which set flags in the run's options, and file names, of
// which the first becomes the configuration path. Switches and names may come in any order. An
// unknown switch, or none at all, ends the program here, so the caller goes on only with at least
// one task chosen.
const char *PROGRAM = "KV";
const char *VERSION = "1.0 - April 18, 1987";
const char *DESCRIPTION = "A Corvane BBS Utility";
const char *ARGUMENTS = "[configfile] /T /S /U";
const char *INDENT = "        ";

// The empty string ends the loop in print_usage and must stay last; each entry before it takes
// INDENT for its %s.
const char *const usage_lines[] = {
    "%s/T  Calculate top uploaders\n",
    "%s/S  Calculate new security levels\n",
    "%s/U  Generate users list\n",
    "%s\n  Note configfile defaults to KV.CFG if none is specified\n",
    "",
};

char fold_case(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// A switch begins with "/", unless the host separates directories with
// "/" and the argument holds a further one: /srv/bbs/KV.CFG is a file.
bool is_switch(const char *argument)
{
    if (argument[0] != '/')
        return false;
    return !file_slash_separates_directories() || strchr(argument + 1, '/') == nullptr;
}

} // namespace

void print_usage()
{
    err_message("\n%s - Version %s - %s\n\n Usage: %s %s\n\n", PROGRAM, VERSION, DESCRIPTION, PROGRAM, ARGUMENTS);
    for (int i = 0; usage_lines[i][0] != '\0'; i++)
        err_message(usage_lines[i], INDENT);
    proc_exit(1);
}

void parse_command_line(int count, char **arguments, RunOptions &options, const char *&config_path)
{
    options = RunOptions{0, 0, 0};
    config_path = nullptr;
    bool any_switch = false;
    for (int i = 0; i < count; i++) {
        const char *argument = arguments[i];
        if (!is_switch(argument)) {
            if (!config_path)
                config_path = argument;
            // Names after the first are ignored.
            continue;
        }
        // Only the first letter counts: /sx works as /S, and a lone "/" falls to the default as
        // unknown.
        switch (fold_case(argument[1])) {
        case 's': options.security_levels = 1; break;
        case 't': options.top_uploaders = 1; break;
        case 'u': options.users_list = 1; break;
        default: kv_say(MSG_UNKNOWN_OPTION, argument); proc_exit(1);
        }
        any_switch = true;
    }
    if (!any_switch)
        print_usage();
    // A name alone does not get here: without a switch the usage text has already ended the
    // program.
    if (!config_path)
        config_path = "KV.CFG";
}
