// A board node for the tests under Wine: it updates users file records
// the way a node of a running board does, beside /S and kvundo runs.
//   node make FILE COUNT        writes a users file of COUNT records
//   node sum FILE SLICE SLICES  prints the sum of the calls words of a slice
//                               of the records (as below)
//   node level FILE RECORD      prints the level word of a record
//   node KIND FILE SECONDS SLICE SLICES
//                               updates for SECONDS the records whose number
//                               leaves SLICE when divided by SLICES (so that
//                               nodes without locks never race each other),
//                               then prints its updates and its failed calls
//   node HOLDER FILE SECONDS [RECORD]
//                               keeps FILE open for SECONDS, writing
//                               FILE.ready once it has it
// KIND is one of
//   lock      each update opens the file sharing reading and writing, locks
//             the record's 152 bytes with LockFileEx from the read to the
//             write, and closes it again;
//   retry     the same without a lock: a read or a write refused by a lock
//             violation is tried again;
//   plain     the same without a lock and without a retry: a refused call
//             fails, and is counted;
//   keep      opens the file once and keeps it open, locking as lock does;
//   deny      as keep, but opened denying others writing;
// each with -delete for delete sharing too. HOLDER is reader (open for
// reading, sharing only reading, as .NET's File.OpenRead), holdlock (open
// sharing reading and writing, RECORD locked all along), holdcopy (the
// same, until /S's backup copy beside FILE.BAK is as long as FILE: the
// lock outlasts the copy and is gone when the words are written) or hold
// (open sharing reading and writing, no lock).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <windows.h>

namespace {

const DWORD RECORD = 152;
const DWORD CALLS = 121;        // the number of calls, the word a node counts up
const DWORD LEVEL = 119;

void put_word(unsigned char *at, unsigned value)
{
    at[0] = (unsigned char)(value & 0xFF);
    at[1] = (unsigned char)(value >> 8);
}

int make(const char *name, int count)
{
    FILE *file = fopen(name, "wb");
    if (!file)
        return 1;
    for (int i = 0; i < count; i++) {
        unsigned char record[RECORD] = {};
        snprintf((char *)record, 20, "NODE USER %d", i);
        put_word(record + LEVEL, 20);
        put_word(record + 145, unsigned(i % 7));
        put_word(record + 147, unsigned(i % 5));
        fwrite(record, 1, RECORD, file);
    }
    return fclose(file) == 0 ? 0 : 1;
}

// Reads the file as a reader that shares everything.
int sum(const char *name, int slice, int slices)
{
    FILE *file = fopen(name, "rb");
    if (!file)
        return 1;
    unsigned long total = 0;
    unsigned char record[RECORD];
    for (int number = 0; fread(record, 1, RECORD, file) == RECORD; number++)
        if (slices > 0 && number % slices == slice)
            total += record[CALLS] | (record[CALLS + 1] << 8);
    fclose(file);
    printf("%lu\n", total);
    return 0;
}

int level(const char *name, long number)
{
    FILE *file = fopen(name, "rb");
    unsigned char record[RECORD];
    bool read = file && fseek(file, number * long(RECORD), SEEK_SET) == 0 && fread(record, 1, RECORD, file) == RECORD;
    if (file)
        fclose(file);
    if (!read)
        return 1;
    printf("%u\n", unsigned(record[LEVEL] | (record[LEVEL + 1] << 8)));
    return 0;
}

struct Kind {
    bool locks;                  // LockFileEx of the record from the read to the write
    bool retries;                // a call refused by a lock violation is tried again
    bool keeps_open;             // one open for the whole run
    bool denies_writing;         // opened sharing only reading
    bool delete_sharing;
};

HANDLE open_shared(const char *name, const Kind &kind)
{
    DWORD share = FILE_SHARE_READ | (kind.denies_writing ? 0 : FILE_SHARE_WRITE) |
                  (kind.delete_sharing ? FILE_SHARE_DELETE : 0);
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

OVERLAPPED at_offset(DWORD offset)
{
    OVERLAPPED place = {};
    place.Offset = offset;
    return place;
}

// Windows refuses a read or a write into a range another process has
// locked (a write also where it is locked shared); Wine lets both
// through. A node that takes no lock asks the locks first, so that under
// Wine it meets the lock violations it would meet on Windows.
bool refused_by_a_lock(HANDLE file, DWORD offset, DWORD size, bool writing)
{
    OVERLAPPED place = at_offset(offset);
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (writing ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(file, flags, 0, size, 0, &place))
        return GetLastError() == ERROR_LOCK_VIOLATION;
    UnlockFileEx(file, 0, size, 0, &place);
    return false;
}

// One read or write of the word at `offset`; a node without locks that
// retries tries a refused call again for up to 10 s.
bool word_call(HANDLE file, DWORD offset, unsigned char word[2], bool writing, const Kind &kind)
{
    ULONGLONG give_up = GetTickCount64() + 10000;
    for (;;) {
        bool refused = !kind.locks && refused_by_a_lock(file, offset, 2, writing);
        DWORD done = 0;
        OVERLAPPED place = at_offset(offset);
        if (!refused && (writing ? WriteFile(file, word, 2, &done, &place) : ReadFile(file, word, 2, &done, &place)))
            return done == 2;
        if (!refused && GetLastError() != ERROR_LOCK_VIOLATION)
            return false;
        if (!kind.retries || GetTickCount64() > give_up)
            return false;
        Sleep(1);
    }
}

// One update of `record` on the open `file`: lock the record (a node that
// locks), read its calls word, a moment later write it back one higher,
// unlock. False when a call failed, and then nothing was counted.
bool update_open(HANDLE file, DWORD record, const Kind &kind)
{
    DWORD offset = record * RECORD;
    OVERLAPPED lock_place = at_offset(offset);
    if (kind.locks && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, RECORD, 0, &lock_place))
        return false;
    unsigned char word[2];
    bool ok = word_call(file, offset + CALLS, word, false, kind);
    Sleep(DWORD(rand() % 3)); // the caller's session between the read and the write
    if (ok) {
        put_word(word, (word[0] | (word[1] << 8)) + 1u);
        ok = word_call(file, offset + CALLS, word, true, kind);
    }
    if (kind.locks)
        UnlockFileEx(file, 0, RECORD, 0, &lock_place);
    return ok;
}

DWORD record_count(const char *name)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name, GetFileExInfoStandard, &data))
        return 0;
    return data.nFileSizeLow / RECORD;
}

// Updates in bursts with idle moments between them, as callers come and
// go. A node that retries tries a failed update again; the others count it.
int run_node(const char *name, const Kind &kind, int seconds, DWORD slice, DWORD slices)
{
    DWORD records = record_count(name);
    if (records <= slice || slices == 0)
        return 1;
    DWORD in_slice = (records - slice + slices - 1) / slices;
    srand(GetCurrentProcessId());
    HANDLE kept = kind.keeps_open ? open_shared(name, kind) : INVALID_HANDLE_VALUE;
    if (kind.keeps_open && kept == INVALID_HANDLE_VALUE)
        return 1;
    ULONGLONG end = GetTickCount64() + ULONGLONG(seconds) * 1000;
    unsigned long updates = 0, failed = 0;
    while (GetTickCount64() < end) {
        for (int burst = rand() % 20; burst > 0 && GetTickCount64() < end; burst--) {
            DWORD record = slice + DWORD(rand()) % in_slice * slices;
            HANDLE file = kept != INVALID_HANDLE_VALUE ? kept : open_shared(name, kind);
            bool done = file != INVALID_HANDLE_VALUE && update_open(file, record, kind);
            if (file != INVALID_HANDLE_VALUE && file != kept)
                CloseHandle(file);
            updates += done;
            failed += !done;
        }
        Sleep(DWORD(20 + rand() % 200));
    }
    if (kept != INVALID_HANDLE_VALUE)
        CloseHandle(kept);
    printf("%lu %lu\n", updates, failed);
    return 0;
}

// Keeps the file open, as a reader or a node in a caller's session does.
int hold(const char *name, const std::string &holder, int seconds, DWORD record)
{
    bool reader = holder == "reader";
    HANDLE file = CreateFileA(name, reader ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                              reader ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    OVERLAPPED place = at_offset(record * RECORD);
    bool locks = holder == "holdlock" || holder == "holdcopy";
    if (locks && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, RECORD, 0, &place))
        return 1;
    std::string ready = std::string(name) + ".ready";
    FILE *mark = fopen(ready.c_str(), "w");
    if (mark)
        fclose(mark);
    std::string copy = std::string(name);
    copy = copy.substr(0, copy.find_last_of('.')) + ".BAK.kv-snapshot";
    ULONGLONG end = GetTickCount64() + ULONGLONG(seconds) * 1000;
    while (GetTickCount64() < end) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (holder == "holdcopy" && GetFileAttributesExA(copy.c_str(), GetFileExInfoStandard, &data) &&
            data.nFileSizeLow == record_count(name) * RECORD)
            break;
        Sleep(1);
    }
    if (locks)
        UnlockFileEx(file, 0, RECORD, 0, &place);
    Sleep(DWORD(end > GetTickCount64() ? end - GetTickCount64() : 0));
    CloseHandle(file);
    DeleteFileA(ready.c_str());
    return 0;
}

bool kind_named(std::string name, Kind &kind)
{
    kind = Kind{};
    const std::string with_delete = "-delete";
    if (name.size() > with_delete.size() && name.compare(name.size() - with_delete.size(), with_delete.size(), with_delete) == 0) {
        kind.delete_sharing = true;
        name.erase(name.size() - with_delete.size());
    }
    kind.locks = name == "lock" || name == "keep" || name == "deny";
    kind.retries = name != "plain";
    kind.keeps_open = name == "keep" || name == "deny";
    kind.denies_writing = name == "deny";
    return kind.locks || name == "retry" || name == "plain";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: node make|sum|level|KIND|HOLDER FILE [N...]\n");
        return 64;
    }
    std::string mode = argv[1];
    const char *name = argv[2];
    int number = argc > 3 ? atoi(argv[3]) : 0;
    Kind kind;
    if (mode == "make")
        return make(name, number);
    if (mode == "sum")
        return argc < 5 ? 64 : sum(name, atoi(argv[3]), atoi(argv[4]));
    if (mode == "level")
        return level(name, number);
    if (mode == "reader" || mode == "hold" || mode == "holdlock" || mode == "holdcopy")
        return hold(name, mode, number, DWORD(argc > 4 ? atoi(argv[4]) : 0));
    if (!kind_named(mode, kind) || argc < 6)
        return 64;
    return run_node(name, kind, number, DWORD(atoi(argv[4])), DWORD(atoi(argv[5])));
}
