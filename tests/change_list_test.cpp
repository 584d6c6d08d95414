// The change list's file format: every single bit flipped anywhere in a
// list is refused, so are entries whose records do not rise; files of
// version 1, the released format, are still read, by kvundo with one
// warning that it cannot check the users, and by /S as the release did.
#include "support.h"

#include "commit/change_list.h"
#include "platform/platform.h"

#include <sys/stat.h>

namespace {

const char *CHANGES = "USERS.BAK.kv-changes";
const char *JOURNAL = "USERS.BAK.kv-journal";
const char *SNAPSHOT = "USERS.BAK.kv-snapshot";
const char *BRACKETS = "-2 15\r\n1 30\r\n3 40\r\n";

std::vector<unsigned char> encoded(const ChangeListHeader &header, const std::vector<LevelChange> &changes)
{
    std::vector<unsigned char> bytes;
    encode_change_list(header, changes, bytes);
    return bytes;
}

bool decodes(const std::vector<unsigned char> &bytes)
{
    ChangeListHeader header{};
    std::vector<LevelChange> changes;
    return decode_change_list(bytes, header, changes);
}

const std::vector<LevelChange> THREE = {{3, 20, 30, 0x12345678}, {7, -1, 15, 0x9ABCDEF0}, {600, 40, 99, 1}};

// Twenty users the brackets move, five of them to another level.
std::string board_users()
{
    std::vector<TestUser> users;
    for (int i = 0; i < 20; i++)
        users.push_back(TestUser{"USER " + std::to_string(i), "SOMEWHERE", "01-01-87", i % 4 == 0 ? 20 : 15, 0, 0, i, i});
    return make_users_file(users);
}

// The list of `dir` as another version and kind, with the same identities
// and entries.
void rewrite_list(const ScratchDir &dir, const char *name, uint32_t version, uint32_t kind)
{
    ChangeListHeader header{};
    std::vector<LevelChange> changes;
    ASSERT_TRUE(decode_list_file(dir / name, header, changes));
    header.version = version;
    header.kind = kind;
    std::vector<unsigned char> bytes;
    encode_change_list(header, changes, bytes);
    write_file(dir / name, std::string(bytes.begin(), bytes.end()));
}

} // namespace

namespace {

// CRC-32C a bit at a time, the plainest reading of the checksum: lists
// written by any build must keep the same bytes.
uint32_t crc32c_bitwise(const unsigned char *bytes, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
}

} // namespace

TEST(ChangeList, TheChecksumIsCrc32cOfEveryByteBeforeIt)
{
    const unsigned char check[] = "123456789";
    ASSERT_EQ(crc32c_bitwise(check, 9), 0xE3069283u); // the checksum's published check value
    // Lists of every length up to a few blocks of the table code's stride,
    // so that every tail of eight bytes or fewer is summed.
    std::vector<LevelChange> changes;
    for (uint32_t n = 0; n < 40; n++) {
        ChangeListHeader header{CHANGES_REDO_JOURNAL, {1, 2}, {3, 4}, 0, CHANGE_LIST_VERSION};
        std::vector<unsigned char> bytes = encoded(header, changes);
        ASSERT_GT(bytes.size(), size_t(4));
        size_t at = bytes.size() - 4;
        uint32_t stored = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                          uint32_t(bytes[at + 3]) << 24;
        EXPECT_EQ(stored, crc32c_bitwise(bytes.data(), at)) << n << " entries";
        changes.push_back(LevelChange{n * 3 + 1, int16_t(n), int16_t(n + 1), n * 0x01010101u});
    }
}

TEST(ChangeList, EverySingleBitFlipIsRefused)
{
    struct Case {
        const char *what;
        ChangeListHeader header;
        std::vector<LevelChange> changes;
    };
    const std::vector<Case> cases = {
        {"a redo journal", {CHANGES_REDO_JOURNAL, {1, 2}, {3, 4}, 0, 0}, THREE},
        {"an undo journal", {CHANGES_UNDO_JOURNAL, {1, 2}, {5, 6}, 0, 0}, THREE},
        {"a list of no entries", {CHANGES_REDO_JOURNAL, {1, 2}, {3, 4}, 0, 0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> bytes = encoded(c.header, c.changes);
        ASSERT_EQ(bytes.size(), size_t(change_list_size(int64_t(c.changes.size()))));
        ASSERT_TRUE(decodes(bytes));
        int accepted = 0;
        for (size_t at = 0; at < bytes.size(); at++)
            for (int bit = 0; bit < 8; bit++) {
                std::vector<unsigned char> flipped = bytes;
                flipped[at] ^= (unsigned char)(1 << bit);
                if (decodes(flipped)) {
                    accepted++;
                    ADD_FAILURE() << "byte " << at << " bit " << bit;
                }
            }
        EXPECT_EQ(accepted, 0);
        // Cut anywhere, or a byte more: refused too.
        for (size_t size = 0; size < bytes.size(); size++)
            EXPECT_FALSE(decodes(std::vector<unsigned char>(bytes.begin(), bytes.begin() + long(size)))) << size;
        bytes.push_back(0);
        EXPECT_FALSE(decodes(bytes));
    }
}

TEST(ChangeList, RecordsThatDoNotRiseAreRefused)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> records;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"rising", {0, 1, 511, 512, 100000}, true},
        {"one record twice", {0, 5, 5, 9}, false},
        {"falling at the end", {0, 5, 9, 8}, false},
        {"falling at the start", {4, 3}, false},
    };
    for (uint32_t version : {CHANGE_LIST_VERSION, CHANGE_LIST_VERSION_1})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
            std::vector<LevelChange> changes;
            for (uint32_t record : c.records)
                changes.push_back(LevelChange{record, 20, 30, 0});
            EXPECT_EQ(decodes(encoded({CHANGES_REDO_JOURNAL, {1, 2}, {3, 4}, 0, version}, changes)), c.accepted);
        }
}

TEST(ChangeList, Version1FilesAreReadAsTheReleaseWroteThem)
{
    // Each bit of a version-1 file outside its kind word is under its
    // checksum; the kind word of that format never was, which is why the
    // current one holds it inside.
    std::vector<unsigned char> bytes = encoded({CHANGES_COMMITTED, {1, 2}, {3, 4}, 0, CHANGE_LIST_VERSION_1}, THREE);
    ChangeListHeader header{};
    std::vector<LevelChange> changes;
    ASSERT_TRUE(decode_change_list(bytes, header, changes));
    EXPECT_EQ(header.version, CHANGE_LIST_VERSION_1);
    EXPECT_EQ(header.kind, uint32_t(CHANGES_COMMITTED));
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[1].old_level, -1);
    EXPECT_EQ(changes[2].record, 600u);
    EXPECT_EQ(changes[2].name_check, 0u); // version 1 checks no name
    for (size_t at = 0; at < bytes.size(); at++)
        for (int bit = 0; bit < 8 && (at < 12 || at >= 16); bit++) {
            std::vector<unsigned char> flipped = bytes;
            flipped[at] ^= (unsigned char)(1 << bit);
            EXPECT_FALSE(decodes(flipped)) << "byte " << at << " bit " << bit;
        }
}

TEST(ChangeList, AFlippedKindIsADamagedList)
{
    // Bit 0 of byte 12 would turn a committed list into a spent one.
    ScratchDir dir;
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
    write_file(dir / "USERS.DAT", board_users());
    ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
    std::string list = read_file(dir / CHANGES), night = read_file(dir / "USERS.DAT");
    list[12] ^= 1;
    write_file(dir / CHANGES, list);
    KvResult r = run_kvundo(dir.path, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error_stream, "kvundo: USERS.BAK.kv-changes is damaged (its size or checksum is wrong): not used\n");
    EXPECT_TRUE(same_bytes(night, read_file(dir / "USERS.DAT")));
}

TEST(ChangeList, Version1FilesOnABoard)
{
    // After a night, its list or its pending journal rewritten as the
    // released kv wrote them; one user renamed himself since. kvundo puts
    // back a version-1 list after one warning and by compare-and-set
    // alone, the renamed user's record too; /S redoes a version-1 journal
    // the same way.
    const std::string WARNING = "kvundo: warning: USERS.BAK.kv-changes was written by an earlier kv and holds no "
                                "check of the users' names: kvundo cannot check that each record still holds the "
                                "user the night changed\n";
    std::string before = board_users();
    struct Case {
        const char *what;
        uint32_t kind;           // of the version-1 list; 0: a pending journal instead
        const char *error_stream;
        bool put_back;
    };
    const std::vector<Case> cases = {
        {"a committed list", CHANGES_COMMITTED, "5 of 5 levels put back\n", true},
        {"a list whose kind word the commit did not write", CHANGES_REDO_JOURNAL, "5 of 5 levels put back\n", true},
        {"a spent list", CHANGES_UNDO_JOURNAL, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
        write_file(dir / "USERS.DAT", before);
        ASSERT_EQ(run_kv(dir.path, {"/S"}).status, 0);
        rewrite_list(dir, CHANGES, CHANGE_LIST_VERSION_1, c.kind);
        std::string day = read_file(dir / "USERS.DAT");
        day.replace(0, 6, "RENAME");
        write_file(dir / "USERS.DAT", day);
        KvResult r = run_kvundo(dir.path, {});
        EXPECT_EQ(r.status, 0) << r.error_stream;
        if (c.put_back) {
            EXPECT_EQ(r.error_stream, WARNING + "kvundo: " + c.error_stream);
            std::string undone = before;
            undone.replace(0, 6, "RENAME");
            EXPECT_TRUE(same_bytes(undone, read_file(dir / "USERS.DAT")));
        } else {
            EXPECT_EQ(r.error_stream, "kvundo: The levels of the last /S run have been put back already: nothing "
                                      "to do\n");
            EXPECT_TRUE(same_bytes(day, read_file(dir / "USERS.DAT")));
        }
    }
}

TEST(ChangeList, AVersion1JournalIsRedoneByCompareAndSetAlone)
{
    // A journal of the released kv, pending beside its copy, with the
    // first user renamed since: the next /S writes every level it lists.
    std::string before = board_users(), after;
    ScratchDir night;
    write_file(night / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
    write_file(night / "USERS.DAT", before);
    ASSERT_EQ(run_kv(night.path, {"/S"}).status, 0);
    after = read_file(night / "USERS.DAT");
    ChangeListHeader header{};
    std::vector<LevelChange> changes;
    ASSERT_TRUE(decode_list_file(night / CHANGES, header, changes));

    ScratchDir dir;
    write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
    std::string renamed = before;
    renamed.replace(0, 6, "RENAME");
    write_file(dir / "USERS.DAT", renamed);
    write_file(dir / SNAPSHOT, before);
    chmod((dir / SNAPSHOT).c_str(), 0600);
    struct stat users_st, copy_st;
    ASSERT_EQ(stat((dir / "USERS.DAT").c_str(), &users_st), 0);
    ASSERT_EQ(stat((dir / SNAPSHOT).c_str(), &copy_st), 0);
    header = ChangeListHeader{CHANGES_REDO_JOURNAL, FileIdentity{users_st.st_dev, users_st.st_ino},
                              FileIdentity{copy_st.st_dev, copy_st.st_ino}, 0, CHANGE_LIST_VERSION_1};
    std::vector<unsigned char> bytes;
    encode_change_list(header, changes, bytes);
    write_file(dir / JOURNAL, std::string(bytes.begin(), bytes.end()));
    chmod((dir / JOURNAL).c_str(), 0600);
    KvResult r = run_kv(dir.path, {"/S"});
    EXPECT_EQ(r.status, 0) << r.error_stream;
    std::string expected = after;
    expected.replace(0, 6, "RENAME");
    EXPECT_TRUE(same_bytes(expected, read_file(dir / "USERS.DAT")));
    EXPECT_TRUE(same_bytes(before, read_file(dir / "USERS.BAK")));
    EXPECT_FALSE(file_exists(dir / JOURNAL));
}

TEST(ChangeList, AReleasedJournalWhoseKindSaysCommittedIsACommittedNight)
{
    // The released kv renamed its copy over USERS.BAK, then wrote the
    // committed kind into its journal, then renamed the journal to the
    // list: stopped between the last two, it left a whole journal whose
    // kind says committed beside a backup that is its copy. That night
    // is finished, and is the one kvundo puts back, never the one before.
    std::string before = board_users();
    ScratchDir night;
    write_file(night / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
    write_file(night / "USERS.DAT", before);
    ASSERT_EQ(run_kv(night.path, {"/S"}).status, 0);
    std::string after = read_file(night / "USERS.DAT");
    ChangeListHeader header{};
    std::vector<LevelChange> changes;
    ASSERT_TRUE(decode_list_file(night / CHANGES, header, changes));
    ASSERT_FALSE(changes.empty());
    for (const char *next : {"kvundo", "/S, then kvundo"}) {
        SCOPED_TRACE(next);
        ScratchDir dir;
        write_file(dir / "KV.CFG", board_config("USERS.DAT", 5, 0, "", BRACKETS));
        write_file(dir / "USERS.DAT", after);
        write_file(dir / "USERS.BAK", before);
        chmod((dir / "USERS.BAK").c_str(), 0600);
        struct stat users_st, copy_st;
        ASSERT_EQ(stat((dir / "USERS.DAT").c_str(), &users_st), 0);
        ASSERT_EQ(stat((dir / "USERS.BAK").c_str(), &copy_st), 0);
        header = ChangeListHeader{CHANGES_COMMITTED, FileIdentity{users_st.st_dev, users_st.st_ino},
                                  FileIdentity{copy_st.st_dev, copy_st.st_ino}, 0, CHANGE_LIST_VERSION_1};
        std::vector<unsigned char> bytes;
        encode_change_list(header, changes, bytes);
        write_file(dir / JOURNAL, std::string(bytes.begin(), bytes.end()));
        chmod((dir / JOURNAL).c_str(), 0600);
        if (std::string(next) != "kvundo") {
            KvResult s = run_kv(dir.path, {"/S"});
            EXPECT_EQ(s.status, 0) << s.error_stream;
            EXPECT_FALSE(file_exists(dir / JOURNAL));
            EXPECT_TRUE(same_bytes(before, read_file(dir / "USERS.BAK")));
        }
        KvResult dry = run_kvundo(dir.path, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.error_stream;
        EXPECT_NE(dry.error_stream.find("holds no check of the users' names"), std::string::npos) << dry.error_stream;
        EXPECT_NE(dry.output_stream.find(std::to_string(changes.size()) + " would be put back"), std::string::npos)
            << dry.output_stream;
        KvResult undo = run_kvundo(dir.path, {});
        EXPECT_EQ(undo.status, 0) << undo.error_stream;
        EXPECT_TRUE(same_bytes(before, read_file(dir / "USERS.DAT")));
        KvResult again = run_kvundo(dir.path, {});
        EXPECT_NE(again.error_stream.find("put back already"), std::string::npos) << again.error_stream;
    }
}
