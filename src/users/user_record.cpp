// Field access and chunked reading of the users file.
#include "users/user_record.h"

#include "run/run.h"

#include <cstring>

// Moves users file data in chunks or single records, and turns a failed read or write into a
// message and the end of the program, so that callers test no status. read_chunk continues from
// the file's current position: a new pass needs rewind_users_file first, and a read_record in
// between moves that position.
RecordChunk record_chunk;

FieldText field_text(const unsigned char *field, int width)
{
    FieldText shown;
    // A wider request is cut to 24, which keeps the terminator within the 25 bytes of text.
    if (width > FIELD_TEXT_WIDEST)
        width = FIELD_TEXT_WIDEST;
    memcpy(shown.text, field, size_t(width));
    shown.text[width] = '\0';
    return shown;
}

void rewind_users_file(const UsersFile &input)
{
    if (file_seek(input.file, 0) != 0)
        err_fatal("%s: Error reading file %s\n", "KV", input.name);
}

long read_chunk(const UsersFile &input, RecordChunk &chunk)
{
    // Asked before each chunk, so a stop takes effect after at most 128 further records.
    if (proc_stop_requested())
        err_fatal("%s: Interrupted\n", "KV");
    int64_t got = file_read(input.file, chunk.bytes, CHUNK_SIZE);
    if (got < 0)
        err_fatal("%s: Error reading file %s\n", "KV", input.name);
    chunk.count = long(got);
    return chunk.count;
}

void read_record(const UsersFile &input, int32_t number, UserRecord &record)
{
    // Widened before multiplying: record 20,000,000 starts at byte 3,040,000,000, more than 32
    // signed bits hold.
    int64_t offset = int64_t(number) * RECORD_SIZE;
    if (file_seek(input.file, offset) != 0 || file_read(input.file, record.bytes, RECORD_SIZE) != RECORD_SIZE)
        err_fatal("%s: Error reading file %s\n", "KV", input.name);
}

void stop_unless_replaced(ReplaceStatus status, const char *name)
{
    switch (status) {
    case REPLACE_OK:
        return;
    case REPLACE_CANT_ACCESS:
        err_fatal("%s: Can't access file %s\n", "KV", name);
    case REPLACE_CANT_CREATE:
        err_fatal("%s: Error creating file %s\n", "KV", name);
    case REPLACE_CANT_KEEP_OWNER:
        err_fatal("%s: Can't give the new %s the owner, group and rights of the old one\n", "KV", name);
    case REPLACE_OPENED_MEANWHILE:
        err_fatal("%s: Another program opened %s; nothing has been changed\n", "KV", name);
    case REPLACE_INTERRUPTED:
        err_fatal("%s: Interrupted\n", "KV");
    case REPLACE_TABLE_FULL:
        stop_for_full_table();
    case REPLACE_WRITE_ERROR:
    case REPLACE_SYNC_AFTER_COMMIT:
        break;
    }
    err_fatal("%s: Error writing file %s\n", "KV", name);
}

void write_chunk(const NewUsersFile &output, const RecordChunk &chunk)
{
    // An empty chunk, as read at the end of the file, never reaches the writer.
    if (chunk.count > 0)
        stop_unless_replaced(writer_put(output.writer, chunk.bytes, chunk.count), output.name);
}
