// kvundo's dry run is its run, board by board: each row makes a board's
// night and then its day; the dry run's three numbers (put back, already
// back, kept) must then be the run's and the row's, each record the dry
// run says is put back must be one the run writes, and the run may write
// no level into a record that holds another name than the night read.
#include "support.h"

#include <fcntl.h>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

const int RECORDS = 1300;         // three spans of the 512 records a run locks at once
const int SPAN = 512;
const char *BAD_BRACKETS = "-2 40\r\n1 30\r\n3 15\r\n"; // the levels in reverse order

// What an undo does with the levels of the night's list.
struct UndoCounts {
    long put_back = -1;           // words written
    long already_back = -1;       // words that hold the level before already
    long kept = -1;               // levels changed since
    long other_name = 0;          // in records that hold another name now: never written
    bool refused = false;         // the list is another users file's: nothing is done
};
bool operator==(const UndoCounts &a, const UndoCounts &b)
{
    return a.refused == b.refused && (a.refused || (a.put_back == b.put_back && a.already_back == b.already_back &&
                                                    a.kept == b.kept && a.other_name == b.other_name));
}
std::ostream &operator<<(std::ostream &out, const UndoCounts &c)
{
    if (c.refused)
        return out << "refused";
    return out << c.put_back << " put back, " << c.already_back << " already back, " << c.kept << " kept, "
               << c.other_name << " in records that hold another name";
}

const char *REFUSAL = "lists the changes of another users file";
const std::regex OTHER_NAMES("([0-9]+) in records that hold another name now\n");

std::string board_users()
{
    std::vector<TestUser> users;
    for (int i = 0; i < RECORDS; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", 20 + i % 3 * 10, i % 6,
                                 i % 5 * 2, i % 1000, 10 + i % 40});
    return make_users_file(users);
}

std::string name_of(const std::string &users, int record)
{
    return users.substr(size_t(record) * 152, 20);
}

void set_level(std::string &users, int record, int level)
{
    users[size_t(record) * 152 + 119] = char(level & 0xFF);
    users[size_t(record) * 152 + 120] = char((level >> 8) & 0xFF);
}

// Rewrites the users file in place, as a node or `cp` over it would: the
// same inode.
void write_in_place(const ScratchDir &dir, const std::string &bytes)
{
    int fd = open((dir / "USERS.DAT").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
}

// The board as the night left it: what it read, what it wrote, and the
// records whose level it changed.
struct Night {
    std::string before, after;
    std::vector<int> changed;
};

// A board's day, made in `dir` after `night`; it returns the undo's
// counts that the day calls for.
typedef std::function<UndoCounts(const ScratchDir &, const Night &)> Day;

long changed_within(const Night &night, int first, int end)
{
    long count = 0;
    for (int record : night.changed)
        count += record >= first && record < end;
    return count;
}

// The dry run's counts and the undo word of each of its rows, by record
// (counted from 0).
UndoCounts dry_run_counts(const std::string &table, std::map<int, std::string> &words)
{
    static const std::regex row("^ +([0-9]+)  .{20} +-?[0-9]+ +-?[0-9]+ +-?[0-9]+ +-?[0-9]+ +-?[0-9.]+ +-?[0-9]+  "
                                "(put back|already back|kept) ");
    static const std::regex total("levels? changed by the last /S run: ([0-9]+) would be put back, ([0-9]+) already "
                                  "back, ([0-9]+) kept \\(changed since\\)");
    UndoCounts counts;
    std::istringstream lines(table);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, row))
            words[std::stoi(m[1]) - 1] = m[2];
        else if (std::regex_search(line, m, total))
            counts = UndoCounts{std::stol(m[1]), std::stol(m[2]), std::stol(m[3])};
    }
    if (std::regex_search(table, m, OTHER_NAMES))
        counts.other_name = std::stol(m[1]);
    return counts;
}

// The run's counts, from its lines; `locked` the levels in records locked
// past the wait.
UndoCounts run_counts(const std::string &text, long &locked)
{
    static const std::regex done("kvundo: ([0-9]+) of ([0-9]+) levels put back(, ([0-9]+) already back)?\n");
    static const std::regex kept("kvundo: Levels kept: ([0-9]+) changed since the /S run, ([0-9]+) in records locked "
                                 "past the wait\n");
    UndoCounts counts;
    std::smatch m;
    locked = 0;
    if (std::regex_search(text, m, done)) {
        counts.put_back = std::stol(m[1]);
        counts.already_back = m[4].matched ? std::stol(m[4]) : 0;
        counts.kept = 0;
    }
    if (std::regex_search(text, m, kept)) {
        counts.kept = std::stol(m[1]);
        locked = std::stol(m[2]);
    }
    if (std::regex_search(text, m, OTHER_NAMES))
        counts.other_name = std::stol(m[1]);
    counts.refused = text.find(REFUSAL) != std::string::npos;
    return counts;
}

// A partial undo: a node keeps every record of the middle span locked
// through a first kvundo's whole wait, so that only the other spans are
// put back and the list stays.
UndoCounts undo_but_the_middle_span(const ScratchDir &dir, const Night &night)
{
    std::string day = night.after;
    set_level(day, night.changed[0], 77);
    write_in_place(dir, day);
    int node = open((dir / "USERS.DAT").c_str(), O_RDWR);
    for (int record = SPAN; record < 2 * SPAN; record++)
        EXPECT_TRUE(record_lock(node, record, F_WRLCK, false));
    KvResult first = run_kvundo(dir.path, {});
    close(node);
    EXPECT_EQ(first.status, 0) << first.error_stream;
    long middle = changed_within(night, SPAN, 2 * SPAN);
    EXPECT_NE(first.error_stream.find(std::to_string(middle) + " in records locked past the wait"), std::string::npos)
        << first.error_stream;
    return UndoCounts{middle, long(night.changed.size()) - middle - 1, 1};
}

long &locked_unused()
{
    static long locked;
    return locked;
}

UndoCounts refused()
{
    UndoCounts counts;
    counts.refused = true;
    return counts;
}

// The same number of users under other names, as another board has.
std::string other_board()
{
    std::vector<TestUser> users;
    for (int i = 0; i < RECORDS; i++)
        users.push_back(TestUser{"OTHER " + std::to_string(i), "ELSEWHERE", "01-01-87", 30, 1, 1, 0, 10});
    return make_users_file(users);
}

// The board packed its records in place: `removed` users from record
// `at` on are gone and the rest moved up. Entries before `at` are put
// back; after it their records hold other names, and the last ones lie
// beyond the file's end; more than half of the list holding other names
// refuses it.
UndoCounts packed(const ScratchDir &dir, const Night &night, int at, int removed)
{
    std::string day = night.after;
    day.erase(size_t(at) * 152, size_t(removed) * 152);
    write_in_place(dir, day);
    int whole = RECORDS - removed;
    long before = changed_within(night, 0, at), moved = changed_within(night, at, whole);
    if (moved * 2 > long(night.changed.size()))
        return refused();
    UndoCounts counts{before, 0, changed_within(night, whole, RECORDS), moved};
    return counts;
}

struct Board {
    const char *what;
    Day day;
    // Levels the run writes into records that hold another name now than
    // the night read there: 0 is the goal. A row the record check of
    // the list's entries mends says so, with what it writes until then.
    long into_other_names;
};

const std::vector<Board> BOARDS = {
    {"a day that moved one user by hand",
     [](const ScratchDir &dir, const Night &night) {
         std::string day = night.after;
         set_level(day, night.changed[0], 77);
         write_in_place(dir, day);
         return UndoCounts{long(night.changed.size()) - 1, 0, 1};
     },
     0},
    {"a partial undo", undo_but_the_middle_span, 0},
    {"an in-place restore",
     [](const ScratchDir &dir, const Night &night) {
         // cp USERS.BAK USERS.DAT: the night's input over the same inode.
         write_in_place(dir, night.before);
         return UndoCounts{0, long(night.changed.size()), 0};
     },
     0},
    {"a users file cut short inside a record",
     [](const ScratchDir &dir, const Night &night) {
         // The last hundred records gone, the first of them but for its
         // last bytes (its level word among those left): none is whole.
         int kept_whole = RECORDS - 100;
         write_in_place(dir, night.after.substr(0, size_t(kept_whole) * 152 + 130));
         long gone = changed_within(night, kept_whole, RECORDS);
         return UndoCounts{long(night.changed.size()) - gone, 0, gone};
     },
     0},
    {"a user who renamed himself",
     [](const ScratchDir &dir, const Night &night) {
         std::string day = night.after;
         day.replace(size_t(night.changed[1]) * 152, 20, "RENAMED HIMSELF     ");
         write_in_place(dir, day);
         return UndoCounts{long(night.changed.size()) - 1, 0, 0, 1};
     },
     0},
    {"another board's file copied in with cp",
     [](const ScratchDir &dir, const Night &) {
         write_in_place(dir, other_board());
         return refused();
     },
     0},
    {"another board's file after rm and cp",
     [](const ScratchDir &dir, const Night &) {
         unlink((dir / "USERS.DAT").c_str());
         write_file(dir / "USERS.DAT", other_board());
         return refused();
     },
     0},
    {"another board's file after two saves by rename",
     [](const ScratchDir &dir, const Night &) {
         for (int save = 0; save < 2; save++) {
             write_file(dir / "USERS.NEW", other_board());
             EXPECT_EQ(rename((dir / "USERS.NEW").c_str(), (dir / "USERS.DAT").c_str()), 0);
         }
         return refused();
     },
     0},
    {"a pack that removed one user near the end", [](const ScratchDir &dir, const Night &night) {
         return packed(dir, night, RECORDS - 200, 1);
     },
     0},
    {"a pack that removed seven users near the start", [](const ScratchDir &dir, const Night &night) {
         return packed(dir, night, 100, 7);
     },
     0},
};

} // namespace

TEST(UndoBoards, TheDryRunsNumbersAreTheRuns)
{
    for (const Board &board : BOARDS) {
        SCOPED_TRACE(board.what);
        ScratchDir dir;
        Night night;
        night.before = board_users();
        write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BAD_BRACKETS));
        write_file(dir / "USERS.DAT", night.before);
        ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
        night.after = read_file(dir / "USERS.DAT");
        for (int i = 0; i < RECORDS; i++)
            if (level_of(night.before, i) != level_of(night.after, i))
                night.changed.push_back(i);
        ASSERT_GT(night.changed.size(), size_t(SPAN));
        UndoCounts expected = board.day(dir, night);
        std::string day = read_file(dir / "USERS.DAT");

        KvResult dry = run_kvundo(dir.path, {"--dry-run"});
        ASSERT_EQ(dry.status, expected.refused ? 1 : 0) << dry.error_stream;
        ASSERT_TRUE(same_bytes(day, read_file(dir / "USERS.DAT")));
        std::map<int, std::string> words;
        UndoCounts seen = dry_run_counts(dry.output_stream, words);
        seen.refused = dry.error_stream.find(REFUSAL) != std::string::npos;
        KvResult run = run_kvundo(dir.path, {});
        ASSERT_EQ(run.status, expected.refused ? 1 : 0) << run.error_stream;
        if (expected.refused) {
            EXPECT_EQ(seen, expected) << dry.error_stream;
            EXPECT_EQ(run_counts(run.error_stream, locked_unused()), expected) << run.error_stream;
            EXPECT_TRUE(same_bytes(day, read_file(dir / "USERS.DAT")));
            std::cout << "[ undo boards ] " << board.what << ": dry run refused; run refused; 0 written\n";
            continue;
        }
        long locked = -1;
        UndoCounts done = run_counts(run.error_stream, locked);
        EXPECT_EQ(locked, 0);
        EXPECT_EQ(seen, done) << dry.output_stream << run.error_stream;
        EXPECT_EQ(done, expected) << run.error_stream;

        // The words the run wrote are those the dry run's rows put back,
        // and nothing but level words changed.
        std::string after = read_file(dir / "USERS.DAT");
        ASSERT_EQ(after.size(), day.size());
        std::set<int> written, said_put_back;
        long into_other_names = 0;
        int with_a_level = int((day.size() + 152 - 121) / 152); // records whose level word is there
        for (int i = 0; i < with_a_level; i++)
            if (level_of(day, i) != level_of(after, i)) {
                written.insert(i);
                into_other_names += name_of(after, i) != name_of(night.before, i);
            }
        for (const auto &row : words)
            if (row.second == "put back")
                said_put_back.insert(row.first);
        EXPECT_EQ(long(written.size()), done.put_back);
        EXPECT_TRUE(written == said_put_back);
        // A row for each entry whose record is there whole; the others
        // are kept, and a warning counts them.
        int whole = int(day.size() / 152);
        long gone = long(night.changed.size()) - changed_within(night, 0, whole);
        EXPECT_EQ(long(words.size()), long(night.changed.size()) - gone - done.other_name);
        EXPECT_EQ(dry.error_stream, gone == 0 ? "" : "kvundo: warning: " + std::to_string(gone) +
                                                     (gone == 1 ? " record" : " records") +
                                                     " of the list beyond the end of USERS.DAT: kept\n");
        std::string masked_day = day, masked_after = after;
        for (int i = 0; i < with_a_level; i++) {
            set_level(masked_day, i, 0);
            set_level(masked_after, i, 0);
        }
        EXPECT_TRUE(same_bytes(masked_day, masked_after));
        EXPECT_EQ(into_other_names, board.into_other_names);
        std::cout << "[ undo boards ] " << board.what << ": dry run " << seen << "; run " << done << "; "
                  << into_other_names << " written into records that hold another name\n";
    }
}
