// The users file: 152-byte records, their 16-bit and text fields, and the
// chunked reading that every pass over the file uses.
#pragma once

#include "platform/platform.h"

#include <cstdint>

const int RECORD_SIZE = 152;
const int CHUNK_RECORDS = 128;
const int CHUNK_SIZE = RECORD_SIZE * CHUNK_RECORDS; // 19,456 bytes

// Byte offsets of the fields KV uses inside a record.
const int NAME_OFFSET = 0;           // text, 20 bytes
const int NAME_WIDTH = 20;
const int CALLING_FROM_OFFSET = 25;  // text, 24 bytes
const int LAST_ON_OFFSET = 87;       // text, 8 bytes
const int LEVEL_OFFSET = 119;        // security level
const int CALLS_OFFSET = 121;        // number of calls
const int MESSAGE_OFFSET = 125;      // message number
const int UPLOADS_OFFSET = 145;
const int DOWNLOADS_OFFSET = 147;

struct UserRecord {
    unsigned char bytes[RECORD_SIZE];
};

// A read buffer: up to 128 records and the bytes last read.
struct RecordChunk {
    unsigned char bytes[CHUNK_SIZE];
    long count;                      // bytes the latest read delivered
};

// The run's read buffer, which every pass of kv reuses; kvcheck, which
// compares two users files chunk by chunk, has a second one of its own.
extern RecordChunk record_chunk;

// An open users file (or its backup) and the name its messages use.
struct UsersFile {
    FileHandle file;
    const char *name;
};

// Signed value of the little-endian word at `field`. Defined here, so
// that the passes over a million records inline it.
inline int16_t get_u16(const unsigned char *field)
{
    return int16_t(uint16_t(field[0] | (field[1] << 8)));
}

// Stores `value` little-endian at `field`; no other byte changes.
inline void put_u16(unsigned char *field, int16_t value)
{
    uint16_t word = uint16_t(value);
    field[0] = (unsigned char)(word & 0xFF);
    field[1] = (unsigned char)(word >> 8);
}

// The first `width` bytes of a text field (24 at most), up to a NUL, as a
// terminated text. Each call gives its own copy, so that two fields can be
// shown in one format.
const int FIELD_TEXT_WIDEST = 24;
struct FieldText {
    char text[FIELD_TEXT_WIDEST + 1];
};
FieldText field_text(const unsigned char *field, int width);

// Places the file at its first record; a failure is a read error.
void rewind_users_file(const UsersFile &input);

// Reads the next chunk and returns its byte count, 0 at the end. A read
// error, or a stop signal, ends the program.
long read_chunk(const UsersFile &input, RecordChunk &chunk);

// Reads record `number` into `record`; anything short of 152 bytes ends
// the program with a read error.
void read_record(const UsersFile &input, int32_t number, UserRecord &record);

