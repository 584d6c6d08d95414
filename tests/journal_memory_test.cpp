// The journal streams and is read back in blocks: on a first night of a
// million users, kv /T /S /U, kvundo, kvundo --dry-run and kvcheck
// --dry-run each hold no more than 4 MB at their peak, and so do the same
// commands, and the redo of the next /S, after a night interrupted once
// its journal was committed.
#include "support.h"

#include "commit/change_list.h"

#include <cstdio>
#include <fstream>

namespace {

const long BOARD_USERS = 1000000;
const long PEAK_KILOBYTES = 4096;
const long MOVED = 733334;             // the users the brackets below move

struct Step {
    std::string command;
    int status;
    std::string said;            // found in its standard output's tail or its error stream
};

void measure_steps(const ScratchDir &dir, const std::vector<Step> &steps)
{
    for (const Step &step : steps) {
        SCOPED_TRACE(step.command);
        PeakMeasure m = measure_peak(dir, step.command, "output.txt");
        EXPECT_EQ(m.status, step.status) << m.error_stream;
        EXPECT_TRUE(m.output_tail.find(step.said) != std::string::npos ||
                    m.error_stream.find(step.said) != std::string::npos)
            << m.output_tail << m.error_stream;
        EXPECT_LE(m.peak_kilobytes, PEAK_KILOBYTES);
        std::string program = step.command.substr(0, step.command.find(' '));
        std::cout << "[ journal memory ] " << step.command.substr(program.rfind('/') + 1) << ": "
                  << m.peak_kilobytes << " KB at its peak\n";
    }
}

} // namespace

TEST(JournalMemory, EveryCommandOfAFirstNightPeaksAtFourMegabytes)
{
#ifdef KV_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory is no measure of the programs' own";
#endif
    if (getenv("KV_EXE") && *getenv("KV_EXE"))
        GTEST_SKIP() << "measured on the POSIX build";
    ScratchDir dir;
    write_big_board(dir, BOARD_USERS);
    const std::string kv = KV_SHIPPED_BINARY, kvundo = KVUNDO_SHIPPED_BINARY, kvcheck = KVCHECK_BINARY;
    const std::string moved = std::to_string(MOVED);
    measure_steps(dir, {
        {kvcheck + " --dry-run", 2, "  1000000 users: " + moved + " changed"},
        {kv + " /T /S /U", 0, "KV ran for"},
        {kvundo + " --dry-run", 0, moved + " levels changed by the last /S run: " + moved + " would be put back"},
        {kvundo, 0, "kvundo: " + moved + " of " + moved + " levels put back"},
    });
    EXPECT_EQ(read_file(dir / "USERS.BAK.kv-changes").size(), size_t(change_list_size(MOVED)));
    // A night whose users file's sync fails, after its words: its journal
    // and copy stay.
    KvResult interrupted = run_kv(dir.path, {"/S"}, 545736600, {}, {"KV_TEST_FAIL=sync:3"});
    ASSERT_EQ(interrupted.status, 1) << interrupted.error_stream;
    ASSERT_EQ(read_file(dir / "USERS.BAK.kv-journal").size(), size_t(change_list_size(MOVED)));
    measure_steps(dir, {
        {kvcheck + " --dry-run", 2, "kvundo would put back the " + moved + " levels of the night interrupted"},
        {kvundo + " --dry-run", 0, moved + " levels changed by the last /S run: " + moved + " would be put back"},
        {kv + " /S", 0, "KV ran for"},   // redoes the night first
        {kvundo, 0, "kvundo: " + moved + " of " + moved + " levels put back"},
    });
}
