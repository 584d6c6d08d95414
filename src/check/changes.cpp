// The level changes of /S, before and after: --dry-run runs kv's scan and
// level rules on the users file as it is now, --changes compares two users
// files. Both write the same table, so that the one made before a run is
// the other made after it.
#include "check/check.h"

#include "config/config.h"
#include "levels/level_rules.h"
#include "platform/platform.h"
#include "reports/top_uploaders.h"
#include "run/run.h"
#include "users/user_record.h"

#include <map>

namespace {

// The level changes found, and how every user came out.
struct ChangeTable {
    bool rules_known = false;                    // a configuration gives the rules
    std::string rows;
    std::map<std::pair<int, int>, long> pairs;   // old, new -> users
    long users = 0;
    long changed = 0;
    long equal = 0;                              // the rules give the level the user has
    long kept = 0;                               // at a level the rules never change
};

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

// Counts a user whose level goes from `old_level` to `new_level`, with a
// row when it changes; `index` counts the records from 0.
void add_user(ChangeTable &table, long index, const unsigned char *record, int16_t new_level)
{
    int16_t old_level = get_u16(record + LEVEL_OFFSET);
    table.users++;
    if (new_level == old_level) {
        bool kept = table.rules_known && is_kept_level(old_level);
        (kept ? table.kept : table.equal)++;
        return;
    }
    table.changed++;
    int16_t uploads = get_u16(record + UPLOADS_OFFSET);
    int16_t downloads = get_u16(record + DOWNLOADS_OFFSET);
    std::string name = readable_name(field_text(record + NAME_OFFSET, 20).text);
    size_t width = readable_width(name);
    name.append(width < 20 ? 20 - width : 0, ' ');
    double ratio = compute_ratio(uploads, downloads);
    table.rows += formatted("  %7ld  %s %6d %6d %8d %9d %10.2f  %s\n", index + 1, name.c_str(), old_level, new_level,
                            uploads, downloads, ratio == 0 ? 0.0 : ratio,
                            deciding_rule(table, uploads, downloads).c_str());
    table.pairs[{old_level, new_level}]++;
}

void print_table(const ChangeTable &table)
{
    print("Level changes (records counted from 1):\n");
    print(formatted("  %7s  %-20s %6s %6s %8s %9s %10s  %s\n", "record", "name", "old", "new", "uploads", "downloads",
                    "ratio", "rule"));
    print(table.rows);
    if (table.pairs.empty())
        print("  none\n");
    for (const auto &pair : table.pairs)
        print(formatted("  %d -> %d: %s\n", pair.first.first, pair.first.second,
                        counted(pair.second, "user", "users").c_str()));
    if (table.rules_known)
        print(formatted("  %s: %ld changed, %ld with the level the rules give them, %ld at a kept level "
                        "(0, 99 or more, or protected)\n",
                        counted(table.users, "user", "users").c_str(), table.changed, table.equal, table.kept));
    else
        print(formatted("  %s: %ld changed, %ld unchanged\n", counted(table.users, "user", "users").c_str(),
                        table.changed, table.equal));
}

// Opens a users file as /T does, letting others read and write it.
bool open_users_file(const char *name, UsersFile &file, CheckReport &report)
{
    bool table_full = false;
    file = UsersFile{file_open_read(name, table_full), name};
    if (table_full)
        report.kv_error = formatted("KV: %s", HELD_TABLE_FULL);
    else if (file.file == NO_FILE)
        report.kv_error = formatted("KV: Can't find file %s", name);
    return file.file != NO_FILE;
}

// The ranking /S would make of `input` before it decides any level.
void rank_as_security_levels_do(const UsersFile &input)
{
    top_uploaders.count = 0;
    if (run_ranks_top_uploaders(RunOptions{0, 1, 0}))
        scan_top_uploaders(input);
}

} // namespace

void list_dry_run(CheckReport &report)
{
    UsersFile input;
    if (!open_users_file(checked_users_file().c_str(), input, report))
        return;
    rank_as_security_levels_do(input);
    ChangeTable table;
    table.rules_known = true;
    rewind_users_file(input);
    long number = 0;
    while (read_chunk(input, record_chunk) > 0) {
        for (long k = 0; k < record_chunk.count / RECORD_SIZE; k++, number++) {
            const unsigned char *record = record_chunk.bytes + k * ptrdiff_t(RECORD_SIZE);
            int16_t level = get_u16(record + LEVEL_OFFSET);
            add_user(table, number,
                     record, new_security_level(level, get_u16(record + UPLOADS_OFFSET), get_u16(record + DOWNLOADS_OFFSET)));
        }
    }
    file_close(input.file);
    print_table(table);
}

void list_changes(const char *old_name, const char *new_name, bool with_rules, CheckReport &report)
{
    UsersFile before, after;
    if (!open_users_file(old_name, before, report) || !open_users_file(new_name, after, report))
        return;
    rank_as_security_levels_do(before);
    rewind_users_file(before);
    rewind_users_file(after);
    static RecordChunk new_chunk;
    ChangeTable table;
    table.rules_known = with_rules;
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
            const unsigned char *record = record_chunk.bytes + k * ptrdiff_t(RECORD_SIZE);
            add_user(table, number, record, get_u16(new_chunk.bytes + k * ptrdiff_t(RECORD_SIZE) + LEVEL_OFFSET));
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
    print_table(table);
    if (old_size != new_size)
        report.warnings.push_back(formatted("the files differ in length: %s has %ld bytes, %s %ld", old_name, old_size,
                                            new_name, new_size));
    if (other_bytes >= 0)
        report.warnings.push_back(formatted("the files differ in more than levels, first at byte %ld (record %ld)",
                                            other_bytes, other_bytes / RECORD_SIZE + 1));
}
