// Windows host: the primitives of binary files and of the in-place change
// of the levels with the system's own sharing modes, the clock, console
// stop events and process exit.
//
// Files are opened with CreateFile and handed to the C runtime as file
// descriptors, so FileHandle stays a small integer as on other hosts.
// /S holds the users file sharing reading and writing with the board's
// nodes. Record locks here are mandatory (a locked range refuses other
// handles' reads and writes), so /S locks only the one record whose level
// it writes, and only for that compare-and-set.
// Every name reaches the system's wide-character calls through wide_name,
// from UTF-8 or from the ANSI code page as the configuration decided.
#include "platform/host_windows.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <string>

namespace {

volatile LONG stop_event = 0;
bool names_in_utf8 = false;      // the configuration's names are UTF-8

// `name` converted from the code page, or false when it is not text of it.
bool widened(UINT code_page, const char *name, std::wstring &wide)
{
    DWORD flags = code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    int length = MultiByteToWideChar(code_page, flags, name, -1, nullptr, 0);
    if (length <= 0)
        return false;
    wide.assign(size_t(length), L'\0');
    if (MultiByteToWideChar(code_page, flags, name, -1, wide.data(), length) != length)
        return false;
    wide.pop_back(); // the terminating NUL
    return true;
}

HANDLE handle_of(FileHandle file)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(file));
}

FileIdentity identity_of_information(const BY_HANDLE_FILE_INFORMATION &info)
{
    return FileIdentity{info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool identity_of_handle(HANDLE handle, FileIdentity &identity)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    identity = identity_of_information(info);
    return true;
}

bool information_of_name(const char *name, BY_HANDLE_FILE_INFORMATION &info)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return known;
}

std::string base_of(const char *name)
{
    std::string path(name);
    size_t mark = path.find_last_of("\\/:");
    return mark == std::string::npos ? path : path.substr(mark + 1);
}

} // namespace

void file_names_in_utf8(bool utf8)
{
    names_in_utf8 = utf8;
}

const char *file_names_encoding()
{
    return names_in_utf8 ? "UTF-8" : "the ANSI code page";
}

std::wstring wide_name(const char *name)
{
    std::wstring wide;
    if (names_in_utf8 && widened(CP_UTF8, name, wide))
        return wide;
    if (!widened(CP_ACP, name, wide))
        wide.clear();
    return wide;
}

std::string narrow_name(const wchar_t *name)
{
    UINT code_page = names_in_utf8 ? CP_UTF8 : CP_ACP;
    int length = WideCharToMultiByte(code_page, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string narrow(size_t(length), '\0');
    WideCharToMultiByte(code_page, 0, name, -1, narrow.data(), length, nullptr, nullptr);
    narrow.pop_back();
    return narrow;
}

// The identity of a named file; opening for attributes only never meets
// a sharing conflict.
bool host_identity_of_name(const char *name, FileIdentity &identity)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!information_of_name(name, info))
        return false;
    identity = identity_of_information(info);
    return true;
}

bool host_identity_of_file(FileHandle file, FileIdentity &identity)
{
    return identity_of_handle(handle_of(file), identity);
}

namespace {

// Hands a Win32 handle to the C runtime; NO_FILE on failure.
FileHandle adopt(HANDLE handle, int flags)
{
    if (handle == INVALID_HANDLE_VALUE)
        return NO_FILE;
    BY_HANDLE_FILE_INFORMATION info;
    // Files on a disk only: no directory, device, pipe or console.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        return NO_FILE;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    return fd < 0 ? NO_FILE : fd;
}

// Runs on a thread of its own. The system ends the process as soon as the
// handler of a closing console returns, so that one waits while the run
// stops and removes its temporary file; the run's exit ends the wait.
BOOL WINAPI note_stop_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    InterlockedExchange(&stop_event, 1);
    if (event == CTRL_CLOSE_EVENT)
        Sleep(4500);
    return TRUE;
}

} // namespace

// Every name is followed: links are the sysop's own here. The folder of
// "C:NAME" is "C:.", the current folder of that drive.
bool host_entry_facts(const char *name, bool follow, EntryFacts &facts)
{
    (void)follow;
    std::string path(name);
    size_t mark = path.find_last_of("\\/:");
    std::string folder = mark == std::string::npos ? "." : path.substr(0, mark + 1);
    if (mark != std::string::npos && path[mark] == ':')
        folder += '.';
    BY_HANDLE_FILE_INFORMATION file, directory;
    if (!information_of_name(name, file) || !information_of_name(folder.c_str(), directory))
        return false;
    facts = EntryFacts{identity_of_information(file), identity_of_information(directory), file.nNumberOfLinks,
                       base_of(name)};
    return true;
}

// Others may go on reading the users file while /S holds it, not writing.
FileHandle host_open_for_hold(const char *name)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return adopt(handle, _O_RDWR);
}

// Asked for reading and for appending, which is never done, while
// sharing everything: refused only by a program that has the file open
// denying others writing (or reading), as the hold would be; no program
// that opens the file meanwhile is refused.
HoldAccess host_look_at_hold(const char *name)
{
    DWORD attributes = GetFileAttributesW(wide_name(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return HOLD_ACCESS_CANT_OPEN;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return HOLD_ACCESS_NOT_WRITABLE;
    HANDLE handle = CreateFileW(wide_name(name).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? HOLD_ACCESS_OPEN_ELSEWHERE : HOLD_ACCESS_CANT_OPEN;
    CloseHandle(handle);
    return HOLD_ACCESS_READY;
}

// Opened with no sharing: a file that another program has open cannot be.
FileHandle host_open_entry(const char *name)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return adopt(handle, _O_RDONLY);
}

FileHandle host_open_shared(const char *name)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return adopt(handle, _O_RDONLY);
}

// Nobody else may read or write it; a run that stops may delete it while
// it still holds it.
FileHandle host_create_exclusive(const char *name)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return adopt(handle, _O_RDWR);
}

namespace {

// The byte of the lock file that the run lock locks (beyond its end, as
// a lock may be), and how long a run tries for it: a kvcheck looking at
// it holds it for an instant.
const DWORD RUN_LOCK_BYTE = 0;
const int RUN_LOCK_TRIES = 50;

// A lock of `length` bytes at `start`, tried once without waiting.
RangeLock lock_handle_range(HANDLE handle, int64_t start, int64_t length, bool shared)
{
    OVERLAPPED place = {};
    place.Offset = DWORD(uint64_t(start) & 0xFFFFFFFF);
    place.OffsetHigh = DWORD(uint64_t(start) >> 32);
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
    if (LockFileEx(handle, flags, 0, DWORD(uint64_t(length) & 0xFFFFFFFF), DWORD(uint64_t(length) >> 32), &place))
        return RANGE_LOCKED;
    DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? RANGE_BUSY : RANGE_UNSUPPORTED;
}

void unlock_handle_range(HANDLE handle, int64_t start, int64_t length)
{
    OVERLAPPED place = {};
    place.Offset = DWORD(uint64_t(start) & 0xFFFFFFFF);
    place.OffsetHigh = DWORD(uint64_t(start) >> 32);
    UnlockFileEx(handle, 0, DWORD(uint64_t(length) & 0xFFFFFFFF), DWORD(uint64_t(length) >> 32), &place);
}

} // namespace

// The run lock is an exclusive lock of one byte of the lock file, which
// is opened sharing reading and writing so that kvcheck can look at it.
// A lock file another program has open without sharing (an older kv
// held it so) is a run under way.
RunLockResult host_take_run_lock(const char *name)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    FileHandle lock = adopt(handle, _O_RDWR);
    if (lock == NO_FILE)
        return RUN_LOCK_BUSY;
    remember_held(lock);
    RangeLock taken = RANGE_BUSY;
    for (int tries = 0; tries < RUN_LOCK_TRIES && (taken = lock_handle_range(handle, RUN_LOCK_BYTE, 1, false)) == RANGE_BUSY;
         tries++)
        Sleep(1);
    if (taken == RANGE_LOCKED)
        return RUN_LOCK_TAKEN;
    return taken == RANGE_BUSY ? RUN_LOCK_BUSY : RUN_LOCK_UNSUPPORTED;
}

// A file open without delete sharing cannot be removed or renamed.
bool host_run_lock_still_named(const char *)
{
    return true;
}

// No other account's files to tell apart: only a directory or a device
// under the name keeps the lock file from being opened.
bool host_lock_name_usable(const char *name)
{
    FileIdentity identity{};
    return host_entry_kind(name, identity) != ENTRY_OTHER;
}

// Looked at by a shared lock of the run lock's byte, given back at once:
// refused while a run holds it. The users file itself is never locked.
bool host_run_lock_held(const char *name, bool &unsupported)
{
    unsupported = false;
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    RangeLock look = lock_handle_range(handle, RUN_LOCK_BYTE, 1, true);
    if (look == RANGE_LOCKED)
        unlock_handle_range(handle, RUN_LOCK_BYTE, 1);
    CloseHandle(handle);
    unsupported = look == RANGE_UNSUPPORTED;
    return look == RANGE_BUSY;
}

// LockFileEx, as the board's nodes lock a record's 152 bytes.
RangeLock host_lock_range(FileHandle file, int64_t start, int64_t length, bool shared)
{
    return lock_handle_range(handle_of(file), start, length, shared);
}

void host_unlock_range(FileHandle file, int64_t start, int64_t length)
{
    unlock_handle_range(handle_of(file), start, length);
}

bool host_record_locks_mandatory()
{
    return true;
}

// A range another program locked refuses the read with a lock violation.
// Wine does not refuse it as Windows does; the test build asks the locks
// first, so that the tests under Wine meet the refusals a board would.
RangeRead host_read_range(FileHandle file, void *buffer, int64_t size, int64_t offset)
{
#ifdef KV_TEST_HOOKS
    if (size > 0 && host_lock_range(file, offset, size, true) == RANGE_BUSY)
        return RANGE_READ_LOCKED;
    if (size > 0)
        host_unlock_range(file, offset, size);
#endif
    OVERLAPPED place = {};
    place.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFF);
    place.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    DWORD got = 0;
    if (size > (1 << 30))
        return RANGE_READ_FAILED;
    if (!ReadFile(handle_of(file), buffer, DWORD(size), &got, &place))
        return GetLastError() == ERROR_LOCK_VIOLATION ? RANGE_READ_LOCKED : RANGE_READ_FAILED;
    return got == DWORD(size) ? RANGE_READ : RANGE_READ_FAILED;
}

// Byte-range locks do not apply to a mapped view: the bytes are read
// through one, mapped from the allocation boundary below `offset`.
bool host_read_past_locks(FileHandle file, void *buffer, int64_t size, int64_t offset)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    uint64_t start = uint64_t(offset) - uint64_t(offset) % system.dwAllocationGranularity;
    HANDLE mapping = CreateFileMappingW(handle_of(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping)
        return false;
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, DWORD(start >> 32), DWORD(start & 0xFFFFFFFF),
                                     SIZE_T(uint64_t(offset) - start + uint64_t(size)));
    if (view)
        memcpy(buffer, static_cast<const char *>(view) + (uint64_t(offset) - start), size_t(size));
    if (view)
        UnmapViewOfFile(view);
    CloseHandle(mapping);
    return view != nullptr;
}

// No other account's files to tell apart under a board's temporary names.
bool host_entry_owned_as(const char *, FileHandle)
{
    return true;
}

bool host_entry_removable(const char *)
{
    return true;
}

bool host_entry_private(const char *name)
{
    FileIdentity identity{};
    return host_entry_kind(name, identity) == ENTRY_REGULAR;
}

EntryKind host_entry_kind(const char *name, FileIdentity &identity)
{
    DWORD attributes = GetFileAttributesW(wide_name(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENTRY_NONE : ENTRY_OTHER;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return ENTRY_LINK;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || !host_identity_of_name(name, identity))
        return ENTRY_OTHER;
    return ENTRY_REGULAR;
}

bool host_write_at(FileHandle file, const void *bytes, int64_t size, int64_t offset)
{
    return host_seek(file, offset) == 0 && host_write_all(file, bytes, size);
}

// The hold keeps every other writer out: the file cannot shrink meanwhile.
InPlaceWrite host_write_in_place(FileHandle file, const void *bytes, int64_t size, int64_t offset)
{
    return host_write_at(file, bytes, size, offset) ? IN_PLACE_WRITTEN : IN_PLACE_FAILED;
}

// A new file here takes the directory's access list; nothing to give.
void host_give_mode_and_group(FileHandle, FileHandle) {}

bool host_copy_extended_attributes(FileHandle, FileHandle)
{
    return true;
}

// A name of a file that is open cannot be replaced here.
bool host_open_files_replaceable()
{
    return false;
}

// A file that another program has open cannot be replaced (Windows
// refuses the rename, with delete sharing or without): asked with no
// sharing, so that any open of another program refuses it. The backup is
// kv's own file, which the board's nodes do not open.
bool host_may_replace(const char *name)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                DELETE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    CloseHandle(handle);
    return true;
}

void host_advise_sequential(FileHandle) {}

void host_start_writeback(FileHandle, int64_t, int64_t) {}

bool host_sync(FileHandle file)
{
    return FlushFileBuffers(handle_of(file)) != 0;
}

// Directory entries are written through by the renames themselves.
bool host_sync_directory_of(const char *)
{
    return !fail_for_tests("dirsync");
}

bool host_rename_replace(const char *from, const char *to)
{
    return MoveFileExW(wide_name(from).c_str(), wide_name(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool host_unlink(const char *name)
{
    return DeleteFileW(wide_name(name).c_str()) != 0;
}

std::string host_final_name(const char *name)
{
    return name;
}

int host_seek(FileHandle file, int64_t offset)
{
    return _lseeki64(file, offset, SEEK_SET) == offset ? 0 : -1;
}

// At an offset, a seek first: the file's position then follows the read.
int64_t host_read_some(FileHandle file, void *buffer, int64_t size, int64_t offset)
{
    if (offset >= 0 && host_seek(file, offset) != 0)
        return -1;
    DWORD part = size > (1 << 30) ? DWORD(1 << 30) : DWORD(size), got = 0;
    return ReadFile(handle_of(file), buffer, part, &got, nullptr) ? int64_t(got) : -1;
}

bool host_write_all(FileHandle file, const void *bytes, int64_t size)
{
    const char *from = static_cast<const char *>(bytes);
    int64_t done = 0;
    while (done < size) {
        DWORD part = size - done > (1 << 30) ? DWORD(1 << 30) : DWORD(size - done), put = 0;
        if (!WriteFile(handle_of(file), from + done, part, &put, nullptr) || put == 0)
            return false;
        done += put;
    }
    return true;
}

int64_t host_size(FileHandle file)
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_of(file), &size) ? int64_t(size.QuadPart) : -1;
}

int host_close(FileHandle file)
{
    return _close(file);
}

FileHandle host_open_text_input(const char *name, bool check_link)
{
    (void)check_link; // links are the sysop's own here
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return adopt(handle, _O_RDONLY);
}

FileHandle host_open_output(const char *name)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return adopt(handle, _O_WRONLY);
}

bool host_empty_file(FileHandle file)
{
    return SetEndOfFile(handle_of(file)) != 0;
}

void host_write_error_stream(const char *bytes, size_t size)
{
    HANDLE error_stream = GetStdHandle(STD_ERROR_HANDLE);
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(error_stream, bytes, DWORD(size), &put, nullptr) || put == 0)
            return;
        bytes += put;
        size -= put;
    }
}

void host_exit(int status)
{
    ExitProcess(UINT(status));
}

// Windows has no root to step down from.
BoardOwnerResult proc_run_as_board_owner(const char *config_name, BoardOwnerFacts &facts)
{
    (void)config_name;
    facts = BoardOwnerFacts();
    return OWNER_TAKEN;
}

// Switches keep their DOS meaning: "\\" separates directories here.
bool file_slash_separates_directories()
{
    return false;
}

const char *file_directory_separators()
{
    return "\\/";
}

void proc_start()
{
    SetConsoleCtrlHandler(note_stop_event, TRUE);
}

bool proc_stop_requested()
{
    return InterlockedCompareExchange(&stop_event, 0, 0) != 0;
}

int64_t host_clock_seconds()
{
    return int64_t(_time64(nullptr));
}

bool host_local_time(int64_t seconds, struct tm &local)
{
    __time64_t when = seconds;
    return _localtime64_s(&local, &when) == 0;
}

int64_t host_monotonic_ms()
{
    return int64_t(GetTickCount64());
}

void host_sleep_ms(long milliseconds)
{
    Sleep(DWORD(milliseconds));
}

bool host_file_exists(const char *name)
{
    return GetFileAttributesW(wide_name(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Writes the bytes with CR LF line ends, the host's own.
bool host_write_standard(bool to_error, const char *bytes, size_t size, int &error)
{
    HANDLE stream = GetStdHandle(to_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    error = 0;
    for (size_t i = 0; i < size; i++) {
        const char *put_bytes = bytes[i] == '\n' ? "\r\n" : bytes + i;
        DWORD count = bytes[i] == '\n' ? 2 : 1, put = 0;
        if (!WriteFile(stream, put_bytes, count, &put, nullptr) || put != count) {
            error = int(GetLastError());
            return false;
        }
    }
    return true;
}

bool host_standard_shows_cp437(bool to_error)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(to_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &mode) &&
           GetConsoleOutputCP() == 437;
}

namespace {
// The text of the last error asked for; each call writes it anew.
char error_text[32];
} // namespace

const char *host_error_text(int error)
{
    snprintf(error_text, sizeof error_text, "Windows error %d", error);
    return error_text;
}

// Windows gives a board's files no owner that kv could hold them to.
bool host_others_can_change(FileHandle, const char *, char who[256])
{
    who[0] = '\0';
    return false;
}

// ---- Reports written whole ------------------------------------------------

// Opened for writing only to be looked at; a report with other names
// (hard links) is written in place.
ReportTarget host_look_at_report(const char *name, bool look_only, FileIdentity &identity)
{
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                look_only ? FILE_READ_ATTRIBUTES : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? REPORT_MISSING : REPORT_REFUSED;
    }
    BY_HANDLE_FILE_INFORMATION info;
    ReportTarget target = REPORT_REFUSED;
    if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(look_only && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) && identity_of_handle(handle, identity))
        target = info.nNumberOfLinks > 1 ? REPORT_IN_PLACE : REPORT_REPLACEABLE;
    CloseHandle(handle);
    return target;
}

// Shared with nobody while it is written, so that no other run takes it
// for a leftover. Its access list is the directory's until ReplaceFile
// gives it the previous report's.
FileHandle host_create_report_temporary(const char *temporary, const char *, bool &refused)
{
    HANDLE handle = CreateFileW(wide_name(temporary).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    refused = error == ERROR_ACCESS_DENIED || error == ERROR_FILE_EXISTS || error == ERROR_WRITE_PROTECT ||
              error == ERROR_SHARING_VIOLATION;
    return adopt(handle, _O_RDWR);
}

// A regular file with one name that no other program has open: what a
// stopped run left. Owners are not compared on this host.
bool host_is_leftover_temporary(const char *name)
{
    DWORD attributes = GetFileAttributesW(wide_name(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    HANDLE handle = CreateFileW(wide_name(name).c_str(),
                                GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool single = GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks == 1;
    CloseHandle(handle);
    return single;
}

// ReplaceFile keeps the previous report's attributes and access list; a
// report not there yet is a plain rename.
bool host_put_report_in_place(const char *temporary, const char *final_name)
{
    if (GetFileAttributesW(wide_name(final_name).c_str()) == INVALID_FILE_ATTRIBUTES)
        return MoveFileExW(wide_name(temporary).c_str(), wide_name(final_name).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    return ReplaceFileW(wide_name(final_name).c_str(), wide_name(temporary).c_str(),
                        nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
}

bool host_has_access_list(FileHandle)
{
    return false;
}
