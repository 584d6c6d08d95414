// The update pass: list each record as read, then decide its new level
// and note it for the commit when it differs. Nothing is written here:
// the commit writes the noted levels into the users file.
#include "levels/update_pass.h"

#include "levels/level_rules.h"
#include "reports/users_list.h"

namespace {

void note_new_level(int32_t number, const unsigned char *record)
{
    int16_t level = get_u16(record + LEVEL_OFFSET);
    int16_t uploads = get_u16(record + UPLOADS_OFFSET);
    int16_t downloads = get_u16(record + DOWNLOADS_OFFSET);
    int16_t new_level = new_security_level(level, uploads, downloads);
    if (new_level != level)
        inplace_note_change(number, level, new_level, record_name_check(record));
}

} // namespace

void update_users(const UsersFile &input, bool levels, TextStream *list)
{
    if (list)
        write_list_header(list);
    rewind_users_file(input);
    RecordChunk &chunk = record_chunk;
    int32_t number = 0;
    while (read_chunk(input, chunk) > 0) {
        long records = chunk.count / RECORD_SIZE;
        for (long k = 0; k < records; k++, number++) {
            const unsigned char *record = chunk.bytes + ptrdiff_t(k) * RECORD_SIZE;
            if (list)
                write_list_line(list, record);
            if (levels)
                note_new_level(number, record);
        }
    }
    if (list)
        write_list_trailer(list);
}
