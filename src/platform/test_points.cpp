// Test points of the host layer, set through the environment: a hold that
// keeps a run waiting in the middle, failures of chosen calls, a pinned
// clock and a log of every change made to files. Only the test build
// (KV_TEST_HOOKS) has them: kv as installed compiles this file to nothing.
#ifdef KV_TEST_HOOKS

#include "platform/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct InjectedFailure {
    bool parsed;
    char op[8];
    long nth;
    bool from_then_on;
    long calls;
};
InjectedFailure failure;

// The log of KV_TEST_RECORD, opened at the first change; nullptr when none.
FILE *change_log()
{
    static bool opened = false;
    static FILE *log = nullptr;
    if (!opened) {
        opened = true;
        const char *name = getenv("KV_TEST_RECORD");
        log = name && *name ? fopen(name, "a") : nullptr;
    }
    return log;
}

// KV_TEST_FAIL is "OP:N" (the nth call fails) or "OP:N+" (it and every
// later one), OP one of read, write, create, sync, dirsync, rename, drop.
void parse_failure()
{
    failure.parsed = true;
    const char *setting = getenv("KV_TEST_FAIL");
    const char *colon = setting ? strchr(setting, ':') : nullptr;
    if (!colon || colon - setting >= long(sizeof failure.op))
        return;
    memcpy(failure.op, setting, size_t(colon - setting));
    failure.op[colon - setting] = '\0';
    char *end = nullptr;
    failure.nth = strtol(colon + 1, &end, 10);
    failure.from_then_on = end && *end == '+';
}

} // namespace

// KV_TEST_HOLD_UNTIL names a file; the first read waits until it exists
// (a minute at most), so a test decides when a held run goes on.
void hold_first_read_for_tests()
{
    static bool held = false;
    if (held)
        return;
    held = true;
    const char *until = getenv("KV_TEST_HOLD_UNTIL");
    if (!until || !*until)
        return;
    for (int waited = 0; waited < 6000 && !host_file_exists(until); waited++)
        host_sleep_ms(10);
}

bool fail_for_tests(const char *op)
{
    if (!failure.parsed)
        parse_failure();
    if (failure.nth <= 0 || strcmp(op, failure.op) != 0)
        return false;
    failure.calls++;
    return failure.calls == failure.nth || (failure.from_then_on && failure.calls > failure.nth);
}

// KV_TEST_CLOCK pins the clock to the given second, so that a report's
// date is the same at every run.
bool pinned_clock_for_tests(int64_t &seconds)
{
    const char *pinned = getenv("KV_TEST_CLOCK");
    if (!pinned || !*pinned)
        return false;
    seconds = int64_t(strtoll(pinned, nullptr, 10));
    return true;
}

void record_file_change_for_tests(const char *op, FileHandle file, int64_t offset, const void *bytes, int64_t size)
{
    FILE *log = change_log();
    FileIdentity identity{};
    if (!log || !host_identity_of_file(file, identity))
        return;
    fprintf(log, "%s %llu", op, (unsigned long long)identity.index);
    if (bytes) {
        fprintf(log, " %lld ", (long long)offset);
        for (int64_t i = 0; i < size; i++)
            fprintf(log, "%02x", static_cast<const unsigned char *>(bytes)[i]);
    }
    fprintf(log, "\n");
    fflush(log);
}

void record_name_change_for_tests(const char *op, const char *name, const char *other)
{
    if (FILE *log = change_log()) {
        fprintf(log, "%s %s%s%s\n", op, name, other ? " " : "", other ? other : "");
        fflush(log);
    }
}

int late_changes_for_tests(bool &drop)
{
    const char *setting = getenv("KV_TEST_LATE_CHANGES");
    if (!setting || !*setting)
        return 0;
    char *end = nullptr;
    long every = strtol(setting, &end, 10);
    drop = end && strcmp(end, ":drop") == 0;
    return every > 0 ? int(every) : 0;
}

bool temporary_part_for_tests(std::string &part)
{
    const char *setting = getenv("KV_TEST_PART");
    if (!setting || !*setting)
        return false;
    part = setting;
    return true;
}

#endif
