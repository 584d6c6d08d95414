// The change list's format. Every number is little-endian.
//
//   offset  size  field
//        0     8  "KVLEVELS"
//        8     4  version, 1
//       12     4  kind: 1 redo journal, 2 committed list, 3 undo journal
//       16     8  users file: device
//       24     8  users file: inode (file index)
//       32     8  backup copy: device
//       40     8  backup copy: inode (file index)
//       48     4  count of entries
//       52     4  0
//       56     8  FNV-1a 64 of bytes 0-11, 16-55 and every entry
//       64   8×n  entries: record (u32), old level (i16), new level (i16)
#include "platform/change_list.h"

#include <cstring>

namespace {

// Eight characters with no terminator, so it is compared and copied by sizeof, never as a string.
const char MAGIC[8] = {'K', 'V', 'L', 'E', 'V', 'E', 'L', 'S'};
const uint32_t VERSION = 1;
const int CHECKSUM_OFFSET = 56;

// Shifts instead of copying memory, so the bytes are the same on any host: 258 in two bytes
// becomes 02 01. Bits above `size` bytes are dropped.
void put_le(unsigned char *at, uint64_t value, int size)
{
    for (int i = 0; i < size; i++)
        at[i] = (unsigned char)(value >> (8 * i));
}

// Starts at the highest byte, each step moving the earlier ones up: 02 01 gives 1, then 1 * 256 +
// 2 = 258.
uint64_t get_le(const unsigned char *at, int size)
{
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; i--)
        value = (value << 8) | at[i];
    return value;
}

// Takes the running hash, so hashing pieces in order equals hashing them joined. The product wraps
// at 64 bits, as FNV-1a requires.
uint64_t fnv1a(uint64_t hash, const unsigned char *bytes, size_t size)
{
    for (size_t i = 0; i < size; i++)
        hash = (hash ^ bytes[i]) * 1099511628211ULL;
    return hash;
}

} // namespace

// The checksum leaves out the kind word and the checksum itself.
uint64_t change_list_checksum_begin(const unsigned char header[CHANGE_LIST_HEADER_SIZE])
{
    uint64_t hash = 14695981039346656037ULL;
    hash = fnv1a(hash, header, CHANGE_KIND_OFFSET);
    // Skips the 4-byte kind at 12 and goes on with the 40 bytes from 16 to 55. A list can thus
    // change its kind by rewriting that word alone, its checksum still matching.
    return fnv1a(hash, header + CHANGE_KIND_OFFSET + 4, CHECKSUM_OFFSET - CHANGE_KIND_OFFSET - 4);
}

// Entries may come in blocks of any size, as long as they come in file order.
uint64_t change_list_checksum_add(uint64_t checksum, const unsigned char *entries, size_t size)
{
    return fnv1a(checksum, entries, size);
}

bool change_list_checksum_matches(const unsigned char header[CHANGE_LIST_HEADER_SIZE], uint64_t checksum)
{
    return get_le(header + CHECKSUM_OFFSET, 8) == checksum;
}

namespace {

// `bytes` must hold at least a whole header, or the subtraction would wrap to a huge size.
uint64_t checksum_of(const std::vector<unsigned char> &bytes)
{
    return change_list_checksum_add(change_list_checksum_begin(bytes.data()), bytes.data() + CHANGE_LIST_HEADER_SIZE,
                                    bytes.size() - CHANGE_LIST_HEADER_SIZE);
}

} // namespace

void encode_change_kind(uint32_t kind, unsigned char word[4])
{
    put_le(word, kind, 4);
}

void encode_change_list(const ChangeListHeader &header, const std::vector<LevelChange> &changes,
                        std::vector<unsigned char> &bytes)
{
    // The zero fill also supplies the word at 52, which the checksum covers. Three changes make 64
    // + 3 * 8 = 88 bytes.
    bytes.assign(CHANGE_LIST_HEADER_SIZE + changes.size() * CHANGE_ENTRY_SIZE, 0);
    unsigned char *at = bytes.data();
    memcpy(at, MAGIC, sizeof MAGIC);
    put_le(at + 8, VERSION, 4);
    encode_change_kind(header.kind, at + CHANGE_KIND_OFFSET);
    put_le(at + 16, header.users.device, 8);
    put_le(at + 24, header.users.index, 8);
    put_le(at + 32, header.snapshot.device, 8);
    put_le(at + 40, header.snapshot.index, 8);
    // The count comes from the list itself; header.count is not read here.
    put_le(at + 48, changes.size(), 4);
    unsigned char *entry = at + CHANGE_LIST_HEADER_SIZE;
    for (const LevelChange &change : changes) {
        put_le(entry, change.record, 4);
        // A negative level is stored as its 16-bit pattern: -1 becomes 65535, bytes FF FF, and
        // decode_change_entry turns it back.
        put_le(entry + 4, uint16_t(change.old_level), 2);
        put_le(entry + 6, uint16_t(change.new_level), 2);
        entry += CHANGE_ENTRY_SIZE;
    }
    // Comes last, because the hash covers the count and entries written above.
    put_le(at + CHECKSUM_OFFSET, checksum_of(bytes), 8);
}

// `size` is that of the whole list, though only the header's bytes are read. `header` may be
// filled even when the result is false, so use it only after true.
bool decode_change_header(const unsigned char bytes[CHANGE_LIST_HEADER_SIZE], uint64_t size,
                          ChangeListHeader &header)
{
    if (size < uint64_t(CHANGE_LIST_HEADER_SIZE) || memcmp(bytes, MAGIC, sizeof MAGIC) != 0)
        return false;
    header.kind = uint32_t(get_le(bytes + CHANGE_KIND_OFFSET, 4));
    header.users = FileIdentity{get_le(bytes + 16, 8), get_le(bytes + 24, 8)};
    header.snapshot = FileIdentity{get_le(bytes + 32, 8), get_le(bytes + 40, 8)};
    header.count = uint32_t(get_le(bytes + 48, 4));
    // The size must fit the count exactly: 2 entries need 80 bytes, and 79 or 81 are refused. The
    // product is taken in 64 bits, so no 32-bit count can wrap it.
    return get_le(bytes + 8, 4) == VERSION && header.kind >= CHANGES_REDO_JOURNAL &&
           header.kind <= CHANGES_UNDO_JOURNAL && size == CHANGE_LIST_HEADER_SIZE + uint64_t(header.count) * CHANGE_ENTRY_SIZE;
}

void decode_change_entry(const unsigned char entry[CHANGE_ENTRY_SIZE], LevelChange &change)
{
    change.record = uint32_t(get_le(entry, 4));
    change.old_level = int16_t(uint16_t(get_le(entry + 4, 2)));
    change.new_level = int16_t(uint16_t(get_le(entry + 6, 2)));
}

bool decode_change_list(const std::vector<unsigned char> &bytes, ChangeListHeader &header,
                        std::vector<LevelChange> &changes)
{
    // The order matters: the length is tested before the header is read, and the header before the
    // entries are hashed. On failure `changes` stays as it was.
    if (bytes.size() < size_t(CHANGE_LIST_HEADER_SIZE) || !decode_change_header(bytes.data(), bytes.size(), header) ||
        !change_list_checksum_matches(bytes.data(), checksum_of(bytes)))
        return false;
    // The count has been matched against the size of `bytes`, so the loop ends exactly at its last
    // byte.
    changes.resize(header.count);
    const unsigned char *entry = bytes.data() + CHANGE_LIST_HEADER_SIZE;
    for (LevelChange &change : changes) {
        decode_change_entry(entry, change);
        entry += CHANGE_ENTRY_SIZE;
    }
    return true;
}
