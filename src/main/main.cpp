// KV's entry: note the start time, take the command line, do the run and
// tell how many seconds it took.
#include "main/cli.h"

#include "platform/platform.h"

int main(int argc, char **argv)
{
    int32_t start = clock_seconds();
    proc_start();
    RunOptions options;
    const char *config_path;
    parse_command_line(argc - 1, argv + 1, options, config_path);
    if (const char *reason = proc_run_as_board_owner(config_path))
        err_fatal("%s: %s\n", "KV", reason);
    process_users_file(config_path, options);
    int32_t elapsed = int32_t(uint32_t(clock_seconds()) - uint32_t(start));
    err_message("%s ran for %ld seconds.\n", "KV", long(elapsed));
    proc_exit(completed_run_status());
}
