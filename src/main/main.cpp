// KV's entry: note the start time, take the command line, do the run and
// tell how many seconds it took.
#include "main/cli.h"

#include "platform/platform.h"
#include "output/say.h"

int main(int argc, char **argv)
{
    int64_t start = clock_seconds();
    proc_start();
    say_program_faults();
    RunOptions options;
    const char *config_path;
    parse_command_line(argc - 1, argv + 1, options, config_path);
    BoardOwnerFacts owner;
    BoardOwnerResult stepped_down = proc_run_as_board_owner(config_path, owner);
    stop_unless_owner_taken(stepped_down, owner);
    int status = process_users_file(config_path, options);
    // Whole seconds as a signed 32-bit count, as the line has always shown.
    int32_t elapsed = int32_t(uint32_t(uint64_t(clock_seconds()) - uint64_t(start)));
    kv_say(MSG_RAN_FOR, long(elapsed));
    proc_exit(status);
}
