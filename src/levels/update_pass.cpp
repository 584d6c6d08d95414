// The one pass: each record as read is listed, ranked, and its new level
// decided and noted for the commit when it differs. Nothing is written to
// the users file here: the commit writes the noted levels into it.
//
// The top-uploader rule needs the whole ranking, which is known only at
// the end. A record the ranking may still take (it is not full, or the
// record reaches its last entry's uploads, which only rise) waits with
// its bracket level; every other record can no longer be a top uploader,
// so its change is noted at once. At the end the waiting records get the
// rule; more than WAITING_MOST of them (a file sorted by uploads) and the
// changes are noted again from a second read of the backup copy.
#include "levels/update_pass.h"

#include "commit/commit.h"
#include "config/config.h"
#include "levels/level_rules.h"
#include "reports/top_uploaders.h"
#include "reports/users_list.h"

#include <vector>

namespace {

const size_t WAITING_MOST = 16384;

// A record whose level waits for the whole ranking.
struct WaitingRecord {
    int32_t number;
    int16_t level;
    int16_t bracket;             // the level the brackets give it
    int16_t uploads;
    uint32_t name_check;
};

// The waiting records in record order, until there are too many.
struct WaitingList {
    std::vector<WaitingRecord> records;
    bool too_many;
};
WaitingList waiting;

void wait_for_ranking(const WaitingRecord &record)
{
    if (waiting.too_many)
        return;
    if (waiting.records.size() == WAITING_MOST) {
        waiting.too_many = true;
        std::vector<WaitingRecord>().swap(waiting.records);
        inplace_drop_changes();
        return;
    }
    waiting.records.push_back(record);
}

// Decides the level of record `number`; `may_be_top` when the ranking may
// still make it a top uploader.
void decide_level(int32_t number, const unsigned char *record, bool may_be_top)
{
    int16_t level = get_u16(record + LEVEL_OFFSET);
    if (is_kept_level(level))
        return;
    int16_t uploads = get_u16(record + UPLOADS_OFFSET);
    int16_t bracket = bracket_level(level, uploads, get_u16(record + DOWNLOADS_OFFSET));
    if (may_be_top)
        wait_for_ranking(WaitingRecord{number, level, bracket, uploads, record_name_check(record)});
    else if (bracket != level && !waiting.too_many)
        inplace_note_change(number, level, bracket, record_name_check(record));
}

void take_records(const unsigned char *bytes, long records, int32_t number, const PassWork &work, bool waits)
{
    for (long k = 0; k < records; k++, number++) {
        const unsigned char *record = bytes + ptrdiff_t(k) * RECORD_SIZE;
        if (work.list)
            write_list_line(work.list, record);
        bool may_be_top = waits && may_rank_among_top(get_u16(record + UPLOADS_OFFSET));
        if (work.ranks)
            rank_top_uploader(record, number);
        if (work.levels)
            decide_level(number, record, may_be_top);
    }
}

} // namespace

CommitStatus run_the_pass(const UsersFile &input, bool held, const PassWork &work)
{
    top_uploaders.count = 0;
    waiting = WaitingList{};
    // The top-uploader rule applies only to a run that ranks.
    bool waits = work.levels && work.ranks && run_config.top_uploader_level != 0;
    int32_t number = 0;
    if (held) {
        const unsigned char *bytes;
        int64_t count;
        CommitStatus status = COMMIT_OK;
        while (inplace_copy_next_span(bytes, count, status)) {
            take_records(bytes, long(count / RECORD_SIZE), number, work, waits);
            number += int32_t(count / RECORD_SIZE);
        }
        return status;
    }
    rewind_users_file(input);
    RecordChunk &chunk = record_chunk;
    while (read_chunk(input, chunk) > 0) {
        take_records(chunk.bytes, chunk.count / RECORD_SIZE, number, work, waits);
        number += int32_t(chunk.count / RECORD_SIZE);
    }
    return COMMIT_OK;
}

void note_waiting_changes(const UsersFile &input)
{
    if (!waiting.too_many) {
        std::vector<LevelChange> changes;
        for (const WaitingRecord &record : waiting.records) {
            int16_t level = is_top_uploader(record.uploads) ? run_config.top_uploader_level : record.bracket;
            if (level != record.level)
                changes.push_back(LevelChange{uint32_t(record.number), record.level, level, record.name_check});
        }
        inplace_note_late_changes(changes.data(), changes.size());
        return;
    }
    rewind_users_file(input);
    RecordChunk &chunk = record_chunk;
    int32_t number = 0;
    while (read_chunk(input, chunk) > 0) {
        for (long k = 0; k < chunk.count / RECORD_SIZE; k++, number++) {
            const unsigned char *record = chunk.bytes + ptrdiff_t(k) * RECORD_SIZE;
            int16_t level = get_u16(record + LEVEL_OFFSET);
            int16_t new_level =
                new_security_level(level, get_u16(record + UPLOADS_OFFSET), get_u16(record + DOWNLOADS_OFFSET));
            if (new_level != level)
                inplace_note_change(number, level, new_level, record_name_check(record));
        }
    }
}

void write_list_lines(const UsersFile &input, TextStream *list)
{
    rewind_users_file(input);
    RecordChunk &chunk = record_chunk;
    while (read_chunk(input, chunk) > 0)
        for (long k = 0; k < chunk.count / RECORD_SIZE; k++)
            write_list_line(list, chunk.bytes + ptrdiff_t(k) * RECORD_SIZE);
}
