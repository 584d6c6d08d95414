// A board node for the tests under Wine: it updates users file records
// the way a node of a running board does, beside a /S run.
//   node make FILE COUNT        writes a users file of COUNT records
//   node sum FILE SLICE SLICES  prints the sum of the calls words of a slice
//                               of the records (as below)
//   node MODE FILE SECONDS SLICE SLICES
//                               updates for SECONDS the records whose number
//                               leaves SLICE when divided by SLICES (so that
//                               nodes without locks never race each other),
//                               then prints its count
// MODE is lock or plain (record locks with LockFileEx, or none), each with
// -delete for delete sharing too; or hold or holdlock, which keep the file
// open for writing (holdlock with a record locked) for SECONDS, and write
// FILE.ready once they hold it.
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

HANDLE open_shared(const char *name, bool delete_sharing)
{
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (delete_sharing ? FILE_SHARE_DELETE : 0);
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

OVERLAPPED at_offset(DWORD offset)
{
    OVERLAPPED place = {};
    place.Offset = offset;
    return place;
}

// One update: open, lock the record (in lock mode), read its calls word,
// a moment later write it back one higher, unlock, close. False when any step failed, and
// then nothing was counted.
bool update(const char *name, DWORD record, bool locks, bool delete_sharing)
{
    HANDLE file = open_shared(name, delete_sharing);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD offset = record * RECORD;
    OVERLAPPED lock_place = at_offset(offset);
    bool locked = !locks || LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, RECORD, 0, &lock_place);
    unsigned char word[2];
    DWORD done = 0;
    OVERLAPPED read_place = at_offset(offset + CALLS), write_place = at_offset(offset + CALLS);
    bool ok = locked && ReadFile(file, word, 2, &done, &read_place) && done == 2;
    Sleep(DWORD(rand() % 3)); // the caller's session between the read and the write
    if (ok) {
        put_word(word, (word[0] | (word[1] << 8)) + 1u);
        ok = WriteFile(file, word, 2, &done, &write_place) && done == 2;
    }
    if (locks && locked)
        UnlockFileEx(file, 0, RECORD, 0, &lock_place);
    CloseHandle(file);
    return ok;
}

DWORD record_count(const char *name)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name, GetFileExInfoStandard, &data))
        return 0;
    return data.nFileSizeLow / RECORD;
}

// Updates in bursts with idle moments between them, as callers come and go.
int run_node(const char *name, bool locks, bool delete_sharing, int seconds, DWORD slice, DWORD slices)
{
    DWORD records = record_count(name);
    if (records <= slice || slices == 0)
        return 1;
    DWORD in_slice = (records - slice + slices - 1) / slices;
    srand(GetCurrentProcessId());
    ULONGLONG end = GetTickCount64() + ULONGLONG(seconds) * 1000;
    unsigned long updates = 0;
    while (GetTickCount64() < end) {
        for (int burst = rand() % 20; burst > 0 && GetTickCount64() < end; burst--) {
            DWORD record = slice + DWORD(rand()) % in_slice * slices;
            bool done;
            while (!(done = update(name, record, locks, delete_sharing)) && GetTickCount64() < end + 10000)
                Sleep(1);
            updates += done;
        }
        Sleep(DWORD(20 + rand() % 200));
    }
    printf("%lu\n", updates);
    return 0;
}

// Keeps the file open for writing, as a node in a caller's session does.
int hold(const char *name, bool with_lock, int seconds)
{
    HANDLE file = open_shared(name, false);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    OVERLAPPED first = at_offset(0);
    if (with_lock && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, RECORD, 0, &first))
        return 1;
    std::string ready = std::string(name) + ".ready";
    FILE *mark = fopen(ready.c_str(), "w");
    if (mark)
        fclose(mark);
    Sleep(DWORD(seconds) * 1000);
    CloseHandle(file);
    DeleteFileA(ready.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: node make|sum|lock|plain|lock-delete|plain-delete|hold|holdlock FILE [N]\n");
        return 64;
    }
    std::string mode = argv[1];
    const char *name = argv[2];
    int number = argc > 3 ? atoi(argv[3]) : 0;
    if (mode == "make")
        return make(name, number);
    if (mode == "sum")
        return argc < 5 ? 64 : sum(name, atoi(argv[3]), atoi(argv[4]));
    if (mode == "hold" || mode == "holdlock")
        return hold(name, mode == "holdlock", number);
    bool locks = mode.compare(0, 4, "lock") == 0;
    bool delete_sharing = mode.size() > 7 && mode.compare(mode.size() - 7, 7, "-delete") == 0;
    if (!locks && mode.compare(0, 5, "plain") != 0)
        return 64;
    if (argc < 6)
        return 64;
    return run_node(name, locks, delete_sharing, number, DWORD(atoi(argv[4])), DWORD(atoi(argv[5])));
}
