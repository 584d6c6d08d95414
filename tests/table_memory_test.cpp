// kvundo --dry-run and kvcheck's tables print as they read: on a board of
// a million users, after a night that moved most of them, each holds no
// more than 4 MB at its peak, and its table is whole.
#include "support.h"

#include <cstdio>
#include <fstream>

namespace {

const long BOARD_USERS = 1000000;
const long PEAK_KILOBYTES = 4096;

// The last line of a table's tail.
std::string last_line(const std::string &tail)
{
    size_t end = tail.size() > 1 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
    return end == std::string::npos ? tail : tail.substr(end + 1);
}

} // namespace

TEST(TableMemory, DryRunAndChangeTablesPeakAtFourMegabytes)
{
#ifdef KV_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory is no measure of the programs' own";
#endif
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "measured on the POSIX build";
    ScratchDir dir;
    write_big_board(dir, BOARD_USERS);
    KvResult night = run_kv(dir.path, {"/S"});
    ASSERT_EQ(night.status, 0) << night.error_stream;
    // The users the night moves, as every table must count them.
    const std::string moved = "733334";
    struct Case {
        std::string command;
        std::string last_line;
    } cases[] = {
        {std::string(KVUNDO_SHIPPED_BINARY) + " --dry-run",
         "  " + moved + " levels changed by the last /S run: " + moved + " would be put back, 0 already back, 0 kept "
                        "(changed since)\n"},
        {std::string(KVCHECK_BINARY) + " --changes USERS.BAK USERS.DAT -c KV.CFG",
         "  1000000 users: " + moved + " changed, 266666 with the level the rules give them, 0 at a kept level (0, 99 "
                                       "or more, or protected)\n"},
        {std::string(KVCHECK_BINARY) + " --changes USERS.BAK USERS.DAT", "  1000000 users: " + moved +
                                                                          " changed, 266666 unchanged\n"},
        // The dry run ends by naming the night a kvundo would put back.
        {std::string(KVCHECK_BINARY) + " --dry-run",
         "kvundo would put back the last night's " + moved + " levels (USERS.BAK.kv-changes)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        PeakMeasure m = measure_peak(dir, c.command, "table.txt");
        EXPECT_LT(m.status, 3) << m.error_stream;   // kvcheck's 2: warnings only
        EXPECT_EQ(last_line(m.output_tail), c.last_line);
        EXPECT_LE(m.peak_kilobytes, PEAK_KILOBYTES);
        std::cout << "[ table memory ] " << c.command.substr(c.command.rfind('/') + 1) << ": " << m.peak_kilobytes
                  << " KB at its peak\n";
    }
}
