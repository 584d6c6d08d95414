// The processing run. With /S the users file is held, and one pass reads
// it span by span under its locks, makes the durable backup copy from
// those bytes and does all the run's work on them; the commit writes the
// levels that change into the users file itself: whatever stops the run
// before its commit, the users file and its old backup stay as they were.
// Without /S the same pass reads the users file, without a hold. The
// order is the table's (steps.cpp).
#include "run/run.h"

#include "commit/commit.h"
#include "config/config.h"
#include "output/report_output.h"
#include "output/say.h"
#include "run/steps.h"

#include <memory>

RefusalResult guard_files_of_the_run(const char *config_path, const std::string &users_file_name,
                                     const std::string &backup_name)
{
    bool guarded = file_guard(config_path);
    // The trailer as the run finds it is the sysop's text: no report is
    // ever written over it.
    if (!run_config.trailer_file_name.empty())
        guarded = file_guard(run_config.trailer_file_name.c_str()) && guarded;
    guarded = file_guard_name(users_file_name.c_str()) && guarded;
    guarded = file_guard_name(backup_name.c_str()) && guarded;
    guarded = file_guard(backup_name.c_str()) && guarded;
    // No report may be written under a name that /S keeps or tidies.
    for (const char *suffix : INPLACE_SUFFIXES) {
        guarded = file_guard_name((backup_name + suffix).c_str()) && guarded;
        guarded = file_guard((backup_name + suffix).c_str()) && guarded;
    }
    guarded = file_guard_name((users_file_name + ".kv-new").c_str()) && guarded;
    RefusalResult refused;
    if (!guarded)
        refused.kind = REFUSED_TABLE_FULL;
    return refused;
}

std::string make_backup_name(const std::string &users_file_name)
{
    std::string name = users_file_name;
    size_t mark = name.find_last_of(".\\/");
    if (mark != std::string::npos && name[mark] == '.')
        name.erase(mark);
    return name + ".BAK";
}

bool run_ranks_top_uploaders(const RunOptions &options)
{
    return options.top_uploaders || (options.security_levels && run_config.top_uploader_level != 0);
}

int process_users_file(const char *config_path, const RunOptions &options)
{
    // The run's state, the users list's buffer among it, lives as long as
    // the run; a stop ends the program from within it.
    std::unique_ptr<RunState> run(new RunState);
    run->config_path = config_path;
    run->options = options;
    for (const RunStep &step : RUN_STEPS) {
        if (!step.applies(*run))
            continue;
        // The files it opens, in directories the host may refuse.
        for (const std::string &name : step.names(*run))
            stop_if_refused(file_open_refusal(name.c_str()));
        StepStop stop = step.act ? step.act(*run) : step.check(*run);
        if (stop.message != MSG_COUNT)
            kv_stop(stop.message, stop.first.c_str(), stop.second.c_str());
    }
    return run->report_failed ? 2 : 0;
}
