// The run's preconditions and steps, in the order a run meets them: one
// table, walked by kv, which acts on each entry, and by kvcheck, which
// asks each entry's check and explains the stop it finds.
#pragma once

#include "commit/commit.h"
#include "messages/messages.h"
#include "platform/platform.h"
#include "run/run.h"
#include "users/user_record.h"

#include <string>
#include <vector>

// A stop: the message and the names it says; MSG_COUNT for none.
struct StepStop {
    KvMessage message = MSG_COUNT;
    std::string first;               // the message's first %s
    std::string second;              // ... and its second, when it has one
};

// What one run holds from entry to entry. kvcheck fills the names and the
// switches alone; the files and the list stay closed for it.
struct RunState {
    const char *config_path = nullptr;
    RunOptions options{};
    std::string users_file_name;
    std::string backup_name;
    UsersFile input{NO_FILE, nullptr};   // the users file, or with /S the backup copy
    TextStream *bulletin = nullptr;      // the top uploader file, when it could be created
    TextStream *list = nullptr;          // the users list, when it could be created
    bool report_failed = false;          // a report could not be created or written whole
    char list_buffer[8192];              // the users list's stream buffer
};

enum RunStepId {
    STEP_CONFIGURATION,
    STEP_REPORT_LEFTOVERS,
    STEP_OWN_BACKUP,
    STEP_BACKUP_REPLACEABLE,
    STEP_HOLD_USERS_FILE,
    STEP_OPEN_USERS_FILE,
    STEP_GUARD_FILES,
    STEP_OPEN_REPORTS,
    STEP_PASS,
    STEP_TOP_UPLOADER_FILE,
    STEP_PROGRESS_LINE,
    STEP_CLOSE_USERS_LIST,
    STEP_WAITING_CHANGES,
    STEP_COMMIT,
    STEP_CLOSE_INPUT,
    STEP_COUNT
};

// One entry. `names` are the files the entry opens, in order: before the
// entry both kv and kvcheck ask the host whether it would refuse one
// (file_open_refusal), and stop with the refusal's message. A
// precondition has a check and no act: kv asks the check and stops on
// what it finds. A step has an act, kv's, which returns the stop it met;
// its check, where it has one, is what the act would meet, asked without
// acting: kvcheck's, since kv meets it by acting. `message` is the message
// the entry stops with (MSG_COUNT when it never stops); a stop asked for,
// a full table of files and the configuration's errors say their own.
struct RunStep {
    RunStepId id;
    const char *name;
    bool (*applies)(const RunState &run);
    StepStop (*check)(const RunState &run);
    StepStop (*act)(RunState &run);
    std::vector<std::string> (*names)(const RunState &run);
    KvMessage message;
};

extern const RunStep RUN_STEPS[STEP_COUNT];

// The stop of a refusal the host returned; none for REFUSED_NOTHING.
StepStop refusal_stop(const RefusalResult &refusal);

// The stop of a /S commit status, naming the users file `name`.
StepStop commit_stop(CommitStatus status, const std::string &name);

// The message of a stop as kv writes it, without its line end.
std::string stop_text(const StepStop &stop);
