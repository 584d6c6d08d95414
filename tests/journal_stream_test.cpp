// The journal as it streams: entries written as they come, changes known
// only after the pass merged in record order, every change dropped and
// noted again, the header last. What it leaves is the list the whole
// vector of changes would have encoded, and a night with late or dropped
// changes leaves the board, the backup and the list as a plain night does.
#include "support.h"

#include "commit/change_list.h"
#include "commit/journal_stream.h"
#include "platform/host.h"

#include <algorithm>
#include <unistd.h>

namespace {

const char *BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";

// The records `first`, `first + step`, ... below `end`, each a change.
std::vector<LevelChange> changes_of(uint32_t first, uint32_t step, uint32_t end)
{
    std::vector<LevelChange> changes;
    for (uint32_t record = first; record < end; record += step)
        changes.push_back(LevelChange{record, int16_t(record % 300), int16_t(-int(record % 7) - 1), record * 2654435761U});
    return changes;
}

// Streams `noted`, merges `late` and writes the header into a new file;
// its bytes, or "" when the stream reported a failure.
std::string streamed(const ScratchDir &dir, const std::vector<LevelChange> &noted, const std::vector<LevelChange> &late,
                     bool restart_first)
{
    std::string name = dir / "journal";
    unlink(name.c_str());
    FileHandle file = host_create_exclusive(name.c_str());
    EXPECT_NE(file, NO_FILE);
    ChangeListHeader header{1, {7, 8}, {9, 10}, 0, CHANGE_LIST_VERSION};
    journal_begin(file, header);
    if (restart_first) {
        // Noted once in full, then forgotten and noted again.
        for (const LevelChange &change : changes_of(0, 1, 9000))
            journal_add(change);
        journal_restart();
    }
    for (const LevelChange &change : noted)
        journal_add(change);
    if (!late.empty())
        journal_merge(late.data(), late.size());
    bool whole = journal_count() == noted.size() + late.size() && journal_finish() && journal_write_head();
    host_close(file);
    return whole ? read_file(name) : "";
}

std::string encoded(std::vector<LevelChange> changes)
{
    std::sort(changes.begin(), changes.end(),
              [](const LevelChange &a, const LevelChange &b) { return a.record < b.record; });
    ChangeListHeader header{1, {7, 8}, {9, 10}, 0, CHANGE_LIST_VERSION};
    std::vector<unsigned char> bytes;
    encode_change_list(header, changes, bytes);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(JournalStream, MergedLateChangesAreTheListInRecordOrder)
{
    // Beyond 4,096 entries the stream writes a buffer at a time, and the
    // merge reads the streamed entries back a window at a time.
    struct Case {
        const char *what;
        std::vector<LevelChange> noted, late;
        bool restart_first;
    };
    const Case cases[] = {
        {"no late change", changes_of(0, 3, 30000), {}, false},
        {"late changes between the noted ones", changes_of(0, 3, 30000), changes_of(1, 99, 30000), false},
        {"late changes before every noted one", changes_of(20000, 1, 30000), changes_of(0, 5, 20000), false},
        {"late changes after every noted one", changes_of(0, 1, 12000), changes_of(12000, 2, 30000), false},
        {"more late changes than a buffer holds, among many", changes_of(0, 2, 40000), changes_of(1, 2, 40000), false},
        {"late changes alone", {}, changes_of(5, 11, 16000), false},
        {"one late change at the end", changes_of(0, 1, 5000), changes_of(5000, 1, 5001), false},
        {"noted again after a restart, with late ones", changes_of(0, 3, 20000), changes_of(2, 3, 3000), true},
        {"noted again after a restart, fewer", changes_of(100, 1, 200), {}, true},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LevelChange> all = c.noted;
        all.insert(all.end(), c.late.begin(), c.late.end());
        EXPECT_TRUE(same_bytes(encoded(all), streamed(dir, c.noted, c.late, c.restart_first)));
    }
}

TEST(JournalStream, RecordsThatDoNotRiseFailTheJournalBeforeItsHeader)
{
    struct Case {
        const char *what;
        std::vector<LevelChange> noted, late;
    };
    std::vector<LevelChange> falling = changes_of(0, 3, 300);
    std::swap(falling[40], falling[41]);
    std::vector<LevelChange> late_falling = changes_of(1, 3, 300);
    std::swap(late_falling[7], late_falling[8]);
    const Case cases[] = {
        {"noted records that fall", falling, {}},
        {"a noted record noted twice", changes_of(0, 1, 10), changes_of(9, 1, 10)},
        {"a late record already noted", changes_of(0, 3, 9000), changes_of(4500, 1, 4501)},
        {"late records that fall", changes_of(0, 3, 300), late_falling},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(streamed(dir, c.noted, c.late, false), "");
    }
}

TEST(JournalStream, AJournalWithoutItsHeaderIsNoList)
{
    // Everything but the header is written before the header: a journal
    // stopped there is no whole list, whatever its length.
    ScratchDir dir;
    std::string name = dir / "journal";
    FileHandle file = host_create_exclusive(name.c_str());
    ASSERT_NE(file, NO_FILE);
    ChangeListHeader header{1, {7, 8}, {9, 10}, 0, CHANGE_LIST_VERSION};
    journal_begin(file, header);
    for (const LevelChange &change : changes_of(0, 2, 20000))
        journal_add(change);
    ASSERT_TRUE(journal_finish());
    std::string before_head = read_file(name);
    EXPECT_EQ(before_head.size(), size_t(change_list_size(10000)));
    std::vector<unsigned char> bytes(before_head.begin(), before_head.end());
    std::vector<LevelChange> changes;
    EXPECT_FALSE(decode_change_list(bytes, header, changes));
    ASSERT_TRUE(journal_write_head());
    host_close(file);
    std::string whole = read_file(name);
    bytes.assign(whole.begin(), whole.end());
    EXPECT_TRUE(decode_change_list(bytes, header, changes));
    EXPECT_EQ(changes.size(), 10000u);
}

TEST(JournalStream, LateAndDroppedChangesLeaveThePlainNight)
{
    // kv's test build hands every Nth change over late, after the pass (and
    // with ":drop" first drops the others and notes them again): the users
    // file, the backup and the list's entries are a plain night's, and
    // kvundo puts every level back.
    struct Board {
        const char *what;
        int records;
        int every;                    // one user in `every` changes level
    };
    const Board boards[] = {{"a few changes", 300, 13}, {"every record changes", 9000, 1}};
    const char *settings[] = {"1", "3", "4096", "1:drop", "7:drop"};
    for (const Board &b : boards) {
        std::vector<TestUser> people;
        for (int i = 0; i < b.records; i++)
            people.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", i % b.every == 0 ? 20 : 15,
                                      0, 0, i, i});
        std::string users = make_users_file(people);
        auto night = [&](const ScratchDir &dir, const std::vector<std::string> &environment) {
            write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
            write_file(dir / "USERS.DAT", users);
            KvResult r = run_kv(dir.path, {"/S"}, 545736600, {}, environment);
            EXPECT_EQ(r.status, 0) << r.error_stream;
            std::string list = read_file(dir / "USERS.BAK.kv-changes");
            std::vector<unsigned char> bytes(list.begin(), list.end());
            ChangeListHeader header{};
            std::vector<LevelChange> changes;
            EXPECT_TRUE(decode_change_list(bytes, header, changes));
            return changes;
        };
        ScratchDir plain;
        std::vector<LevelChange> expected = night(plain, {});
        ASSERT_EQ(expected.size(), size_t((b.records + b.every - 1) / b.every));
        for (const char *setting : settings) {
            SCOPED_TRACE(std::string(b.what) + ", KV_TEST_LATE_CHANGES=" + setting);
            ScratchDir dir;
            std::vector<LevelChange> changes = night(dir, {std::string("KV_TEST_LATE_CHANGES=") + setting});
            ASSERT_EQ(changes.size(), expected.size());
            for (size_t i = 0; i < changes.size(); i++) {
                EXPECT_EQ(changes[i].record, expected[i].record);
                EXPECT_EQ(changes[i].old_level, expected[i].old_level);
                EXPECT_EQ(changes[i].new_level, expected[i].new_level);
                EXPECT_EQ(changes[i].name_check, expected[i].name_check);
            }
            EXPECT_TRUE(same_bytes(read_file(plain / "USERS.DAT"), read_file(dir / "USERS.DAT")));
            EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.BAK")));
            KvResult undo = run_kvundo(dir.path, {});
            EXPECT_EQ(undo.status, 0) << undo.error_stream;
            EXPECT_TRUE(same_bytes(users, read_file(dir / "USERS.DAT")));
        }
    }
}
