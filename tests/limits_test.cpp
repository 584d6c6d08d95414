// The fixed tables and buffers of the program: each limit it can meet
// stops it with a message, and none cuts or drops text silently.
#include "support.h"

#include "output/report_output.h"
#include "output/say.h"
#include "platform/platform.h"
#include "reports/report_text.h"
#include "reports/text_line.h"
#include "run/run.h"

// A full internal table is a refusal returned to the caller: kv says so
// as its own fault and stops with status 1. Nothing is kept: a table
// with room again, or another table, opens as before.
TEST(LimitsDeath, GuardedFilesBeyondTheTableStopTheRun)
{
    // Past the guard table's room the run's guard returns the refusal.
    // The table is filled in a child process: it stays full until the
    // program ends.
    ScratchDir dir;
    for (int i = 0; i < 40; i++)
        write_file(dir / ("F" + std::to_string(i)), "x");
    EXPECT_EXIT(
        {
            for (int i = 0; i < 40 && file_guard((dir / ("F" + std::to_string(i))).c_str()); i++) {
            }
            // Opens are not refused for it.
            TextStream *open = text_open_read((dir / "F0").c_str(), FOLLOW_ANY_LINK);
            if (open && file_tables_refusal().kind == REFUSED_NOTHING)
                stop_if_refused(guard_files_of_the_run((dir / "F1").c_str(), dir / "F2", dir / "F3"));
        },
        ::testing::ExitedWithCode(1), "^KV: Internal error: too many files held\n$");
}

TEST(LimitsDeath, FilesBeyondTheirTablesStopTheProgram)
{
    // Text streams past their table's room, and binary files past the
    // held files': the open fails, and the tables say why.
    ScratchDir dir;
    write_file(dir / "X", "x");
    for (bool streams : {true, false}) {
        SCOPED_TRACE(streams ? "text streams" : "held files");
        EXPECT_EXIT(
            {
                bool failed = false;
                for (int i = 0; i < 40 && !failed; i++)
                    failed = streams ? !text_open_write((dir / ("R" + std::to_string(i))).c_str())
                                     : file_open_read((dir / "X").c_str()) == NO_FILE;
                if (failed)
                    stop_if_refused(file_tables_refusal());
            },
            ::testing::ExitedWithCode(1), "^KV: Internal error: too many files held\n$");
    }
}

TEST(Limits, BannerConversionKeepsEveryCharacter)
{
    // Longer than any banner line, so no fixed buffer can cut it.
    std::string wide, bytes;
    for (int i = 0; i < 60; i++) {
        wide += "╔═";
        bytes += "\xc9\xcd";
    }
    EXPECT_EQ(to_cp437(wide.c_str()), bytes);
    EXPECT_EQ(to_cp437("a ╬ b é"), "a ? b ?"); // characters no banner has show up
}

TEST(LimitsDeath, UnknownConversionStopsLoudly)
{
    EXPECT_DEATH(
        {
            say_program_faults();
            err_message("%x", 26);
        },
        "KV: unknown conversion in a format");
}

TEST(LimitsDeath, ReportLineBeyondItsBufferStopsLoudly)
{
    TextLine line;
    line_start(line);
    std::string wide(sizeof line.bytes + 1, 'w');
    EXPECT_DEATH(line_put_left(line, wide.c_str(), 0), "KV: a line of a report is too long");
    EXPECT_DEATH(line_put_number(line, -32768, sizeof line.bytes + 1), "KV: a line of a report is too long");
}

TEST(Limits, NothingOfAClosedFileStaysWithItsNumber)
{
    // A program end while the users file is open (as after a fatal stop,
    // in a process that runs on, such as the fuzzers) leaves nothing of it
    // behind: the next file given the same number reads its own bytes.
    ScratchDir dir;
    write_file(dir / "USERS.DAT", make_users_file(THREE_USERS));
    write_file(dir / "NOTE.TXT", "a note\r\n");
    FileHandle users = file_open_read((dir / "USERS.DAT").c_str());
    ASSERT_NE(users, NO_FILE);
    char chunk[19456];
    ASSERT_GT(file_read(users, chunk, sizeof chunk), 0);
    file_seek(users, 152);
    ASSERT_EQ(file_close(users), 0);
    TextStream *note = text_open_read((dir / "NOTE.TXT").c_str(), FOLLOW_ANY_LINK);
    ASSERT_NE(note, nullptr);
    char line[80];
    text_read_line(note, line, sizeof line);
    EXPECT_STREQ(line, "a note\n");
    text_close(note);
}
