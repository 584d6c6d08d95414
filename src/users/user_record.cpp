// Field access and chunked reading of the users file.
#include "users/user_record.h"

#include "run/messages.h"

#include <cstring>

// Feeds passes over the users file: rewind, then read chunks until the count is 0. Failures end
// the program through kv_stop, so callers have no error value to check. Reading a single record
// moves the same file position, so a chunked pass must rewind after it.
RecordChunk record_chunk;

FieldText field_text(const unsigned char *field, int width)
{
    FieldText shown;
    // Keeps room for the terminator: a width of 30 becomes 24, and the NUL lands in text[24], the
    // last byte.
    if (width > FIELD_TEXT_WIDEST)
        width = FIELD_TEXT_WIDEST;
    memcpy(shown.text, field, size_t(width));
    shown.text[width] = '\0';
    return shown;
}

void rewind_users_file(const UsersFile &input)
{
    if (file_seek(input.file, 0) != 0)
        kv_stop(MSG_ERROR_READING, input.name);
}

long read_chunk(const UsersFile &input, RecordChunk &chunk)
{
    // Asked before every read, so a long pass stops at the next chunk.
    if (proc_stop_requested())
        kv_stop(MSG_INTERRUPTED);
    int64_t got = file_read(input.file, chunk.bytes, CHUNK_SIZE);
    if (got < 0)
        kv_stop(MSG_ERROR_READING, input.name);
    chunk.count = long(got);
    return chunk.count;
}

void read_record(const UsersFile &input, int32_t number, UserRecord &record)
{
    // Widened before multiplying: record 14,128,182 starts at byte 2,147,483,664, beyond a signed
    // 32-bit value.
    int64_t offset = int64_t(number) * RECORD_SIZE;
    if (file_seek(input.file, offset) != 0 || file_read(input.file, record.bytes, RECORD_SIZE) != RECORD_SIZE)
        kv_stop(MSG_ERROR_READING, input.name);
}

void stop_unless_replaced(ReplaceStatus status, const char *name)
{
    // Must come before the switch, where every failure ends in kv_stop.
    if (status != REPLACE_OK)
        stop_if_refused();
    switch (status) {
    case REPLACE_OK:
        return;
    case REPLACE_CANT_ACCESS:
        kv_stop(MSG_CANT_ACCESS, name);
    case REPLACE_INTERRUPTED:
        kv_stop(MSG_INTERRUPTED);
    case REPLACE_USERS_FILE_REPLACED:
        kv_stop(MSG_USERS_FILE_REPLACED, name);
    case REPLACE_SHRANK_WHILE_COPIED:
        kv_stop(MSG_SHRANK_WHILE_COPIED, name);
    case REPLACE_WRITE_ERROR:
    case REPLACE_BACKUP_HELD:    // the caller names the backup
        break;
    }
    kv_stop(MSG_ERROR_WRITING, name);
}
