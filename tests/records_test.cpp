// Record fields and the chunked reading pass over the users file.
#include "support.h"

#include "users/user_record.h"

// Fields are stored low byte first and read back signed: 0x2C, 0x01 is 44 + 256 = 300, and 0x00,
// 0x80 is -32768, the lowest value a field holds.
TEST(Records, WordFields)
{
    struct Case {
        unsigned char low, high;
        int16_t value;
    };
    for (const Case &c : std::vector<Case>{{0x2C, 0x01, 300}, {0xFF, 0xFF, -1}, {0x00, 0x80, -32768}, {0xFF, 0x7F, 32767}}) {
        // The word sits at odd offset 1 between two marker bytes, so a read or write that is one
        // byte off, or too wide, shows up.
        unsigned char record[4] = {0x55, c.low, c.high, 0x66};
        EXPECT_EQ(get_u16(record + 1), c.value);
        unsigned char stored[4] = {0x55, 0, 0, 0x66};
        put_u16(stored + 1, c.value);
        EXPECT_EQ(stored[1], c.low);
        EXPECT_EQ(stored[2], c.high);
        EXPECT_EQ(stored[0], 0x55); // neighbours untouched
        EXPECT_EQ(stored[3], 0x66);
    }
}

TEST(Records, TextFields)
{
    // The 'Z' behind the NUL must not appear: the text ends at the first NUL, not at the field's
    // width.
    const unsigned char name[20] = {'A', 'N', 'N', 'A', ' ', 'E', 'X', 'A', 0, 'Z'};
    EXPECT_STREQ(field_text(name, 20).text, "ANNA EXA");
    // With no NUL in the field, the width alone ends the text: 20 stops at 'T', 21 at 'U'.
    const unsigned char full[24] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
                                    'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X'};
    EXPECT_STREQ(field_text(full, 20).text, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_STREQ(field_text(full, 21).text, "ABCDEFGHIJKLMNOPQRSTU");
    const unsigned char empty[8] = {0, 'X'};
    // Two fields taken one after the other keep their own texts.
    FieldText first = field_text(full, 24), second = field_text(empty, 8);
    EXPECT_STREQ(first.text, "ABCDEFGHIJKLMNOPQRSTUVWX");
    EXPECT_STREQ(second.text, "");
}

// Reads a file of `size` bytes with the reading pass: the whole-record
// counts of each chunk, and the record numbers of the uploads fields.
TEST(Records, ReadingPassTakesWholeRecordsOnly)
{
    struct Case {
        size_t size;
        std::vector<long> chunk_bytes;
        long records;
    };
    // A full chunk is 128 records of 152 bytes, 19456 in all. In 19767 bytes, 311 remain after it:
    // two records and 7 stray bytes, which count in the chunk's bytes but not as a record.
    std::vector<Case> cases = {
        {0, {}, 0},
        {151, {151}, 0},
        {19456, {19456}, 128},
        {19767, {19456, 311}, 130},
        {3L * 19456, {19456, 19456, 19456}, 384},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        ScratchDir dir;
        std::string bytes(c.size, '\0');
        // Each whole record carries its own number, low byte first; the largest case reaches 383,
        // so the high byte is needed too.
        for (size_t n = 0; n * 152 + 152 <= c.size; n++) {
            bytes[n * 152 + UPLOADS_OFFSET] = char(n & 0xFF);
            bytes[n * 152 + UPLOADS_OFFSET + 1] = char(n >> 8);
        }
        write_file(dir / "USERS.DAT", bytes);
        UsersFile input{file_open_read((dir / "USERS.DAT").c_str()), "USERS.DAT"};
        ASSERT_NE(input.file, NO_FILE);
        file_seek(input.file, 500); // every pass starts at the first record itself
        rewind_users_file(input);
        std::vector<long> got;
        long number = 0;
        while (read_chunk(input, record_chunk) > 0) {
            got.push_back(record_chunk.count);
            // The division drops a partial record at the end, while number runs on across chunks,
            // so a record lost or repeated at a chunk boundary fails here.
            for (long k = 0; k < record_chunk.count / RECORD_SIZE; k++, number++)
                ASSERT_EQ(get_u16(record_chunk.bytes + k * RECORD_SIZE + UPLOADS_OFFSET), number);
        }
        EXPECT_EQ(got, c.chunk_bytes);
        EXPECT_EQ(number, c.records);

        UserRecord record;
        if (c.records > 0) {
            read_record(input, int32_t(c.records - 1), record);
            EXPECT_EQ(get_u16(record.bytes + UPLOADS_OFFSET), c.records - 1);
        }
        // The number just past the last whole record must end the program, even where 151 bytes of
        // a record are there. The exit happens in a child process, so the loop goes on.
        EXPECT_EXIT(read_record(input, int32_t(c.records), record), ::testing::ExitedWithCode(1),
                    "^KV: Error reading file USERS.DAT\n$");
        file_close(input.file);
    }
}
