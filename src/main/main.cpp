// KV's entry: note the start time, take the command line, do the run and
// tell how many seconds it took.
#include "main/cli.h"

#include "platform/platform.h"

int main(int argc, char **argv)
{
    int32_t start = plat_clock_seconds();
    plat_start_process();
    RunOptions options;
    const char *config_path;
    parse_command_line(argc - 1, argv + 1, options, config_path);
    if (const char *reason = plat_run_as_directory_owner())
        fatal("%s: %s\n", "KV", reason);
    process_users_file(config_path, options);
    int32_t elapsed = int32_t(uint32_t(plat_clock_seconds()) - uint32_t(start));
    message("%s ran for %ld seconds.\n", "KV", long(elapsed));
    plat_exit(completed_run_status());
}
