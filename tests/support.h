// Test helpers: scratch directories, files as byte strings, users file
// records, byte comparisons with a hex dump, and running the kv binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
struct ScratchDir {
    // In $TMPDIR (or /tmp), or in `base` when given.
    explicit ScratchDir(const char *base = nullptr);
    ~ScratchDir();
    std::string path;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
std::vector<std::string> files_in(const std::string &dir);  // sorted names, no . or ..
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
std::string golden(const std::string &name);     // a file of tests/golden

// One 152-byte users file record with the fields KV reads.
struct TestUser {
    std::string name;
    std::string calling_from;
    std::string last_on;
    int level;
    int uploads;
    int downloads;
    int message_number;
    int calls;
};
std::string make_record(const TestUser &user);

// The sample users of the report layouts, and the first two of them.
extern const std::vector<TestUser> THREE_USERS;
extern const std::vector<TestUser> TWO_USERS;
std::string make_users_file(const std::vector<TestUser> &users);
int16_t level_of(const std::string &users_file, int record_number);

// Unix line ends to CR LF, for expected text.
std::string dos(const std::string &text);

// Compares bytes; on a difference shows the first differing offset and a
// hex dump of both sides around it.
::testing::AssertionResult same_bytes(const std::string &expected, const std::string &actual);

struct KvResult {
    int status;                 // exit status, or 128 + signal
    std::string error_stream;
    std::string output_stream;
};

// Runs kv-test, kv with its test hooks, in `dir` with the clock pinned to
// `clock` (seconds, UTC) and any `prefix` command (strace, say) before it.
// KV_EXE and KV_EXE_WRAPPER in the environment point the tests at another
// build of it.
KvResult run_kv(const std::string &dir, const std::vector<std::string> &args, long clock = 545736600,
                const std::vector<std::string> &prefix = {}, const std::vector<std::string> &environment = {});

// Runs kvcheck in `dir`, with extra NAME=VALUE settings in `environment`.
// KVCHECK_EXE (with KV_EXE_WRAPPER) in the environment points the tests at
// a Windows build of it.
KvResult run_kvcheck(const std::string &dir, const std::vector<std::string> &args,
                     const std::vector<std::string> &environment = {});

// Runs kvundo-test, kvundo with kv's test hooks, in `dir`, after any
// `prefix` command, with extra NAME=VALUE settings in `environment`.
KvResult run_kvundo(const std::string &dir, const std::vector<std::string> &args,
                    const std::vector<std::string> &prefix = {}, const std::vector<std::string> &environment = {});

// Runs kv as installed, without test hooks, in `dir`, with the settings of
// `environment` (and KV_TEST_CLOCK, as run_kv sets it).
KvResult run_shipped_kv(const std::string &dir, const std::vector<std::string> &args,
                        const std::vector<std::string> &environment);

// A kv run started in the background.
struct KvProcess {
    int pid;
    int error_fd;
    int output_fd;
    std::string error_stream;     // read so far
    bool windows_kv;              // a Windows build: its text ends lines with CR LF
};
// `environment` holds extra NAME=VALUE settings for the run.
KvProcess start_kv(const std::string &dir, const std::vector<std::string> &args, long clock = 545736600,
                   const std::vector<std::string> &prefix = {}, const std::vector<std::string> &environment = {});
// Reads the run's error stream until it holds `text` (lines ended by LF,
// whatever the host); false if it ended first.
bool wait_for_error_text(KvProcess &process, const std::string &text);
KvResult finish_kv(KvProcess &process);

// True when strace can trace and inject faults on this machine.
bool have_strace();

// Names and counts of the system calls in an strace log, in trace order.
std::vector<std::pair<std::string, int>> system_calls(const std::string &log);

// A prefix for run_kv that makes calls of `syscall` on the file `name` of
// `dir` fail or stop as `inject` says, e.g. "error=EIO:when=2". Calls by
// name (openat) and by open file (read, write) both count.
std::vector<std::string> fault(const ScratchDir &dir, const std::string &name, const std::string &syscall,
                               const std::string &inject);

// What the change list or journal `name` of `dir` is now: 0 none (or not
// a whole list), or its kind.
uint32_t change_list_kind(const ScratchDir &dir, const char *name);

struct ChangeListHeader;
struct LevelChange;
// Reads the change list or journal file `path` and decodes it whole;
// false unless it is a whole, valid list.
bool decode_list_file(const std::string &path, ChangeListHeader &header, std::vector<LevelChange> &changes);

// kv-nightly as installed beside kv and kvcheck: PREFIX/libexec/kv and
// PREFIX/bin, in a scratch prefix.
struct InstalledNightly {
    ScratchDir prefix;
    bool installed = false;
    InstalledNightly();
    // The job's exit status in the board `dir`, its messages in the file `log`.
    int run(const std::string &dir, const std::string &log) const;
};

// The configuration file text of a board: users file, users list, top
// uploader count and level, trailer name (optional), brackets.
std::string board_config(const std::string &users, int count, int level, const std::string &trailer = "",
                         const std::string &brackets = "");

// A user made with useradd for one test and removed with userdel after,
// with a group of its own unless `group` names one; `made` is false when
// that cannot be done here (not root, no useradd).
struct ScratchUser {
    explicit ScratchUser(const std::string &tag, const std::string &group = "");
    ~ScratchUser();
    std::string name;
    unsigned uid = 0, gid = 0;
    bool made = false;
};

// A group made with groupadd for one test and removed after; add_member
// makes a user a supplementary member.
struct ScratchGroup {
    explicit ScratchGroup(const std::string &tag);
    ~ScratchGroup();
    void add_member(const ScratchUser &user) const;
    std::string name;
    unsigned gid = 0;
    bool made = false;
};

// A prefix for run_kv that runs kv as `user`, with its groups.
std::vector<std::string> as_user(const ScratchUser &user);

bool running_as_root();

// Skips a test that runs kv as root against scratch users (saying what it
// does, `why`) where the suite is not root or kv is not a POSIX build.
#define REQUIRE_ROOT_AND_POSIX(why)                                                                                    \
    do {                                                                                                               \
        if (!running_as_root())                                                                                        \
            GTEST_SKIP() << "needs root: " << (why);                                                                   \
        if (getenv("KV_EXE") && *getenv("KV_EXE"))                                                                     \
            GTEST_SKIP() << "POSIX users and links";                                                                   \
    } while (0)

// An open-file lock of the 152 bytes of `record` (F_WRLCK, F_RDLCK or
// F_UNLCK), as a board's node takes one; with `wait` it waits for it.
bool record_lock(int fd, int record, short type, bool wait);

struct LevelChange;
// `changes` with each entry's name check taken from its record in the
// users file bytes `users`, as /S records it.
std::vector<LevelChange> with_name_checks(std::vector<LevelChange> changes, const std::string &users);

// A users file of `count` users at `path`, written a block at a time, at
// levels and ratios that the brackets "-2 40", "1 30", "3 15" move for two
// users in three.
void write_big_users_file(const std::string &path, long count);
// A board of `count` such users in `dir`, with those brackets.
void write_big_board(const ScratchDir &dir, long count);

// One command run in a directory as a child of peak_memory.
struct PeakMeasure {
    int status = -1;
    long peak_kilobytes = -1;
    std::string output_tail;     // the last 4 KB of its standard output
    std::string error_stream;
};
// Runs `command` in `dir`, its standard output into the file `output`
// there (which may grow to tens of megabytes: only its tail is read).
PeakMeasure measure_peak(const ScratchDir &dir, const std::string &command, const std::string &output);

// The message a run ended with: its last line that kv wrote as "KV: ...".
std::string last_kv_message(const std::string &error_stream);

// The message kvcheck says kv would stop with.
std::string foreseen_message(const std::string &error_stream);
