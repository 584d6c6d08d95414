// kvcheck's plain output: every byte shown as a terminal may safely show
// it, and the first failed write kept for the exit status.
#include "platform/host.h"

#include <cstdio>
#include <string>

namespace {

char reason[128];                // the first failed write's reason
const char *failure = nullptr;   // reason, once a write has failed

void write_shown(bool to_error, const char *text)
{
    std::string shown(text);
    // A code page 437 console shows the letters 0x80 to 0x9F (Ç ü é ...)
    // as themselves; elsewhere they could be terminal controls.
    bool cp437_console = host_standard_shows_cp437(to_error);
    for (char &c : shown) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (shows_as_question_mark(byte, SHOW_ON_TERMINAL) && !(cp437_console && byte >= 0x80))
            c = '?';
    }
    int error = 0;
    if (host_write_standard(to_error, shown.data(), shown.size(), error) || failure)
        return;
    snprintf(reason, sizeof reason, "%s", host_error_text(error));
    failure = reason;
}

} // namespace

void out_print(const char *text)
{
    write_shown(false, text);
}

void out_error(const char *text)
{
    write_shown(true, text);
}

const char *out_failure()
{
    return failure;
}

void out_finish(const char *program, int status)
{
    if (failure) {
        out_error((std::string(program) + ": can't write its output: " + failure + "\n").c_str());
        status = OUTPUT_STATUS;
    }
    proc_exit(status);
}
