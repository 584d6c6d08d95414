// The level changes of /S, before and after: --dry-run runs kv's scan and
// level rules on the users file as it is now, --changes compares two users
// files, and kvundo --dry-run lists what the last run changed with what an
// undo would put back. All write the same table, so that the one made
// before a run is the other made after it, row by row as they read, so
// that a table of a million users takes no more memory than one of ten.
#include "check/check.h"

#include "config/config.h"
#include "levels/level_rules.h"
#include "platform/platform.h"
#include "reports/top_uploaders.h"
#include "output/say.h"
#include "run/run.h"
#include "users/user_record.h"

#include <map>

namespace {

// kvundo's line without its "kvundo: ": the dry run says what kvundo
// would, in kvundo's words.
std::string undo_words(const std::string &line)
{
    const std::string said_by = "kvundo: ";
    return line.compare(0, said_by.size(), said_by) == 0 ? line.substr(said_by.size()) : line;
}

// The level changes found, and how every user came out.
struct ChangeTable {
    bool rules_known = false;                    // a configuration gives the rules
    std::string rows;                            // rows not yet printed
    std::map<std::pair<int, int>, long> pairs;   // old, new -> users
    long users = 0;
    long changed = 0;
    long equal = 0;                              // the rules give the level the user has
    long kept = 0;                               // at a level the rules never change
    bool undo = false;                           // rows tell what an undo does
    long fates[WORD_FATE_COUNT] = {};            // an undo's words by WordFate
    long other_name = 0;                         // ... and entries whose records hold another name now
    bool quiet = false;                          // -q: the table is not printed
};

// Rows are printed in blocks of about this many bytes.
const size_t ROWS_PRINTED_AT = 1 << 16;

// What an undo does with a word of each WordFate, in its rows and counts.
const char *const UNDO_WORDS[WORD_FATE_COUNT] = {"put back", "already back", "kept"};

std::string counted(long count, const char *one, const char *many)
{
    return formatted("%ld %s", count, count == 1 ? one : many);
}

// Which of the level rules gives a changed user its new level, asked of
// the rules themselves.
std::string deciding_rule(const ChangeTable &table, int16_t uploads, int16_t downloads)
{
    if (!table.rules_known)
        return "(no configuration given)";
    if (is_top_uploader(uploads))
        return "top uploader";
    bool by_default;
    const RatioBracket *b = deciding_bracket(compute_ratio(uploads, downloads), by_default);
    if (!b)
        return "no rule";
    return by_default ? formatted("below every bracket: the first, %g", double(b->threshold))
                      : formatted("bracket %g", double(b->threshold));
}

// The table's title and column header, printed before its first row.
void begin_table(const ChangeTable &table)
{
    print(table.quiet, "Level changes (records counted from 1):\n");
    std::string undo = table.undo ? formatted(" %6s  %-12s", "now", "undo") : "";
    print(table.quiet, formatted("  %7s  %-20s %6s %6s %8s %9s %10s%s  %s\n", "record", "name", "old", "new", "uploads", "downloads",
                    "ratio", undo.c_str(), "rule"));
}

// The row of a user whose level goes from `old_level` to `new_level`;
// `index` counts the records from 0, `undo` is an undo's two columns.
void add_row(ChangeTable &table, long index, const unsigned char *record, int16_t old_level, int16_t new_level,
             const std::string &undo)
{
    table.changed++;
    int16_t uploads = get_u16(record + UPLOADS_OFFSET);
    int16_t downloads = get_u16(record + DOWNLOADS_OFFSET);
    std::string name = readable_name(field_text(record + NAME_OFFSET, 20).text);
    size_t width = readable_width(name);
    name.append(width < 20 ? 20 - width : 0, ' ');
    double ratio = compute_ratio(uploads, downloads);
    table.rows += formatted("  %7ld  %s %6d %6d %8d %9d %10.2f%s  %s\n", index + 1, name.c_str(), old_level, new_level,
                            uploads, downloads, ratio == 0 ? 0.0 : ratio, undo.c_str(),
                            deciding_rule(table, uploads, downloads).c_str());
    table.pairs[{old_level, new_level}]++;
    if (table.rows.size() >= ROWS_PRINTED_AT) {
        print(table.quiet, table.rows);
        table.rows.clear();
    }
}

// Counts a user whose level goes from `old_level` to `new_level`, with a
// row when it changes; `index` counts the records from 0.
void add_user(ChangeTable &table, long index, const unsigned char *record, int16_t old_level, int16_t new_level)
{
    table.users++;
    if (new_level == old_level) {
        bool kept = table.rules_known && is_kept_level(old_level);
        (kept ? table.kept : table.equal)++;
        return;
    }
    add_row(table, index, record, old_level, new_level, "");
}

// Counts an entry of the last run's list by what an undo does with its
// word, `fate`; `now` is the level the users file holds, and `record`,
// when the record is there, the record the row shows.
void add_undo_entry(ChangeTable &table, const LevelChange &change, const unsigned char *record, int16_t now,
                    WordFate fate)
{
    table.fates[fate]++;
    if (record)
        add_row(table, long(change.record), record, change.old_level, change.new_level,
                formatted(" %6d  %-12s", now, UNDO_WORDS[fate]));
}

// The rows left, the count of each change and of every user.
void finish_table(const ChangeTable &table)
{
    print(table.quiet, table.rows);
    if (table.pairs.empty())
        print(table.quiet, "  none\n");
    for (const auto &pair : table.pairs)
        print(table.quiet, formatted("  %d -> %d: %s\n", pair.first.first, pair.first.second,
                        counted(pair.second, "user", "users").c_str()));
    long listed = table.other_name;
    for (long count : table.fates)
        listed += count;
    if (table.undo) {
        print(table.quiet, formatted("  %s changed by the last /S run: %ld would be put back, %ld already back, %ld kept "
                        "(changed since)\n",
                        counted(listed, "level", "levels").c_str(), table.fates[WORD_WRITTEN],
                        table.fates[WORD_ALREADY_SET], table.fates[WORD_CHANGED_SINCE]));
        if (table.other_name > 0)
            print(table.quiet, "  " + undo_words(kv_message_line(MSG_UNDO_OTHER_NAME, table.other_name)));
    }
    else if (table.rules_known)
        print(table.quiet, formatted("  %s: %ld changed, %ld with the level the rules give them, %ld at a kept level "
                        "(0, 99 or more, or protected)\n",
                        counted(table.users, "user", "users").c_str(), table.changed, table.equal, table.kept));
    else
        print(table.quiet, formatted("  %s: %ld changed, %ld unchanged\n", counted(table.users, "user", "users").c_str(),
                        table.changed, table.equal));
}

// Opens a users file as /T does, with deny-none sharing. The dry run
// reads the users file /T would, so that kv would stop where it cannot;
// --changes reads two files of the sysop's choosing.
bool open_users_file(const char *name, UsersFile &file, CheckReport &report, bool for_changes)
{
    file = UsersFile{file_open_read(name), name};
    std::string refused = file.file == NO_FILE ? refusal_text(file_open_refusal(name)) : "";
    bool was_refused = !refused.empty();
    if (file.file == NO_FILE && for_changes && was_refused)
        report.unreadable = formatted("%s: \"%s\": kvcheck --changes, started as root, reads the files as the owner "
                                      "of the directory that holds NEW (with -c, the configuration's), as kv does, "
                                      "and stays root only where that directory and the current one are root's",
                                      name, refused.c_str());
    else if (file.file == NO_FILE && for_changes)
        report.unreadable = formatted("%s: %s", name, why_unreadable(name, report.config_file).c_str());
    else if (file.file == NO_FILE)
        report.kv_error = was_refused ? refused : kv_message_text(MSG_CANT_FIND, name);
    return file.file != NO_FILE;
}

// One chunk of a users file, read where the record asked for lies: the
// entries of a list are found in any order, and in the order of their
// records by one pass over the file.
struct ChunkWindow {
    UsersFile file;
    RecordChunk *chunk;
    long first;                  // the chunk's first record, -1 before a read
};

// Record `number` as the window's file holds it now; nullptr when the
// file does not hold it whole.
const unsigned char *record_in(ChunkWindow &window, uint32_t number)
{
    long first = long(number / CHUNK_RECORDS) * CHUNK_RECORDS;
    if (first != window.first) {
        if (file_seek(window.file.file, int64_t(first) * RECORD_SIZE) != 0)
            kv_stop(MSG_ERROR_READING, window.file.name);
        read_chunk(window.file, *window.chunk);
        window.first = first;
    }
    long k = long(number) - first;
    return k < window.chunk->count / RECORD_SIZE ? window.chunk->bytes + ptrdiff_t(k) * RECORD_SIZE : nullptr;
}

// The ranking /S would make of `input` before it decides any level.
void rank_as_security_levels_do(const UsersFile &input)
{
    top_uploaders.count = 0;
    if (run_ranks_top_uploaders(RunOptions{0, 1, 0}))
        scan_top_uploaders(input);
}

} // namespace

// Which night a kvundo would put back now, as kvundo decides it; with
// `changes_tonight`, a note on the error stream (the nightly job's log)
// that tonight's /S ends the only undo of that night.
void say_what_an_undo_would_undo(const std::string &users, bool changes_tonight, bool quiet)
{
    std::string backup = make_backup_name(users);
    LastChanges state = undo_look(users.c_str(), backup.c_str());
    std::string levels = counted(long(undo_look_count()), "level", "levels");
    undo_look_done();
    std::string night;
    if (state == LAST_CHANGES_READY)
        night = formatted("the last night's %s (%s.kv-changes)", levels.c_str(), backup.c_str());
    else if (state == LAST_CHANGES_JOURNAL_PENDING)
        night = formatted("the %s of the night interrupted after its commit (%s.kv-journal)", levels.c_str(),
                          backup.c_str());
    else if (state == LAST_CHANGES_SPENT)
        print(quiet, "kvundo would find the last night's levels put back already\n");
    else if (state == LAST_CHANGES_UNDO_PENDING)
        print(quiet, "kvundo would complete an interrupted kvundo\n");
    if (night.empty())
        return;
    print(quiet, formatted("kvundo would put back %s\n", night.c_str()));
    if (changes_tonight)
        out_error(formatted("kvcheck: note: kv /S changes levels tonight and so ends the only undo of %s\n",
                            night.c_str())
                      .c_str());
}

void list_dry_run(CheckReport &report)
{
    UsersFile input;
    if (!open_users_file(report.users_file.c_str(), input, report, false))
        return;
    rank_as_security_levels_do(input);
    ChangeTable table;
    table.quiet = report.quiet;
    table.rules_known = true;
    begin_table(table);
    rewind_users_file(input);
    long number = 0;
    while (read_chunk(input, record_chunk) > 0) {
        for (long k = 0; k < record_chunk.count / RECORD_SIZE; k++, number++) {
            const unsigned char *record = record_chunk.bytes + ptrdiff_t(k) * RECORD_SIZE;
            int16_t level = get_u16(record + LEVEL_OFFSET);
            add_user(table, number, record, level,
                     new_security_level(level, get_u16(record + UPLOADS_OFFSET), get_u16(record + DOWNLOADS_OFFSET)));
        }
    }
    file_close(input.file);
    finish_table(table);
    report.moving = table.changed;
    report.users_read = table.users;
    say_what_an_undo_would_undo(report.users_file, table.changed > 0, report.quiet);
}

void list_changes(const char *old_name, const char *new_name, bool with_rules, CheckReport &report)
{
    UsersFile before, after;
    if (!open_users_file(old_name, before, report, true) || !open_users_file(new_name, after, report, true))
        return;
    rank_as_security_levels_do(before);
    rewind_users_file(before);
    rewind_users_file(after);
    RecordChunk new_chunk{}; // the second file's, beside the run's chunk
    ChangeTable table;
    table.quiet = report.quiet;
    table.rules_known = with_rules;
    begin_table(table);
    long number = 0, old_size = 0, new_size = 0, other_bytes = -1;
    for (;;) {
        long got_before = read_chunk(before, record_chunk), got_after = read_chunk(after, new_chunk);
        old_size += got_before;
        new_size += got_after;
        long common = got_before < got_after ? got_before : got_after;
        for (long at = 0; at < common; at++) {
            bool level_word = at % RECORD_SIZE == LEVEL_OFFSET || at % RECORD_SIZE == LEVEL_OFFSET + 1;
            bool whole = at - at % RECORD_SIZE + RECORD_SIZE <= common;
            if (record_chunk.bytes[at] != new_chunk.bytes[at] && (!level_word || !whole) && other_bytes < 0)
                other_bytes = old_size - got_before + at;
        }
        for (long k = 0; k + 1 <= common / RECORD_SIZE; k++, number++) {
            const unsigned char *record = record_chunk.bytes + ptrdiff_t(k) * RECORD_SIZE;
            add_user(table, number, record, get_u16(record + LEVEL_OFFSET),
                     get_u16(new_chunk.bytes + ptrdiff_t(k) * RECORD_SIZE + LEVEL_OFFSET));
        }
        if (got_before == 0 || got_after == 0 || got_before != got_after)
            break;
    }
    for (long got; (got = read_chunk(before, record_chunk)) > 0;)
        old_size += got;
    for (long got; (got = read_chunk(after, new_chunk)) > 0;)
        new_size += got;
    file_close(before.file);
    file_close(after.file);
    finish_table(table);
    if (old_size != new_size)
        report.warnings.push_back(formatted("the files differ in length: %s has %ld bytes, %s %ld", old_name, old_size,
                                            new_name, new_size));
    if (other_bytes >= 0)
        report.warnings.push_back(formatted("the files differ in more than levels, first at byte %ld (record %ld)",
                                            other_bytes, other_bytes / RECORD_SIZE + 1));
}

void list_put_back(const char *backup_name, const char *users_name, CheckReport &report)
{
    UsersFile before, now;
    if (!open_users_file(users_name, now, report, false))
        return;
    // Without the backup the rows show the users file's names and counts.
    if (!open_users_file(backup_name, before, report, false)) {
        report.kv_error.clear();
        report.warnings.push_back(formatted("can't read %s: names, counts and rules are those of %s now",
                                            backup_name, users_name));
        open_users_file(users_name, before, report, false);
    }
    if (!report.kv_error.empty())
        return;
    rank_as_security_levels_do(before);
    RecordChunk now_chunk{}; // the users file's as it is now, beside the run's chunk
    ChunkWindow was{before, &record_chunk, -1}, is{now, &now_chunk, -1};
    ChangeTable table;
    table.quiet = report.quiet;
    table.rules_known = table.undo = true;
    begin_table(table);
    long gone = 0;
    LevelChange change{};
    bool failed = false;
    while (undo_look_next(change, failed)) {
        // Decided on the users file as it is now, by the rule the undo
        // itself follows; the row shows the record as the night read it.
        const unsigned char *record = record_in(is, change.record);
        const unsigned char *shown = record_in(was, change.record);
        gone += record == nullptr;
        if (record && undo_checks_names() && record_name_check(record) != change.name_check) {
            table.other_name++;
            continue;
        }
        int16_t level_now = record ? get_u16(record + LEVEL_OFFSET) : int16_t(0);
        add_undo_entry(table, change, record && shown ? shown : record, level_now,
                       level_word_fate(record, reversed_change(change), undo_night_pending()));
    }
    file_close(before.file);
    file_close(now.file);
    if (failed) {
        report.kv_error = formatted("Error reading file %s.kv-changes", backup_name);
        return;
    }
    finish_table(table);
    if (gone > 0)
        report.warnings.push_back(formatted("%s of the list beyond the end of %s: kept",
                                            counted(gone, "record", "records").c_str(), users_name));
}

long count_level_changes(const std::string &users)
{
    CheckReport ignored;
    UsersFile input;
    if (!open_users_file(users.c_str(), input, ignored, false))
        return -1;
    rank_as_security_levels_do(input);
    rewind_users_file(input);
    long changes = 0;
    while (read_chunk(input, record_chunk) > 0)
        for (long k = 0; k < record_chunk.count / RECORD_SIZE; k++) {
            const unsigned char *record = record_chunk.bytes + ptrdiff_t(k) * RECORD_SIZE;
            int16_t level = get_u16(record + LEVEL_OFFSET);
            changes += new_security_level(level, get_u16(record + UPLOADS_OFFSET), get_u16(record + DOWNLOADS_OFFSET)) !=
                       level;
        }
    file_close(input.file);
    return changes;
}
