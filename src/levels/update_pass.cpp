// The update pass: list each record as read, then give it its new level
// in place in the chunk, and write the chunk whole.
#include "levels/update_pass.h"

#include "levels/level_rules.h"
#include "reports/users_list.h"

namespace {

void give_new_level(unsigned char *record)
{
    int16_t level = get_u16(record + LEVEL_OFFSET);
    int16_t uploads = get_u16(record + UPLOADS_OFFSET);
    int16_t downloads = get_u16(record + DOWNLOADS_OFFSET);
    put_u16(record + LEVEL_OFFSET, new_security_level(level, uploads, downloads));
}

} // namespace

void update_users(const UsersFile &input, const NewUsersFile *new_users, TextStream *list)
{
    if (list)
        write_list_header(list);
    rewind_users_file(input);
    RecordChunk &chunk = record_chunk;
    while (read_chunk(input, chunk) > 0) {
        long records = chunk.count / RECORD_SIZE;
        for (long k = 0; k < records; k++) {
            unsigned char *record = chunk.bytes + k * ptrdiff_t(RECORD_SIZE);
            if (list)
                write_list_line(list, record);
            if (new_users)
                give_new_level(record);
        }
        if (new_users)
            write_chunk(*new_users, chunk);
    }
    if (list)
        write_list_trailer(list);
}
