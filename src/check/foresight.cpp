// Where a run of `kv KV.CFG /T /S /U` would stop, foreseen before it starts:
// each stop in the order the run would meet it, with kv's own message, the
// system's reason and the directory the names resolve in.
#include "check/check.h"

#include "config/config.h"
#include "output/report_output.h"
#include "platform/platform.h"
#include "output/say.h"
#include "commit/change_list.h"
#include "reports/report_text.h"
#include "reports/top_uploaders.h"
#include "reports/users_list.h"
#include "run/run.h"
#include "run/steps.h"
#include "users/user_record.h"

#include <cstdint>
#include <cstring>
#include <map>

namespace {

std::string current_directory()
{
    char directory[1024];
    probe_current_directory(directory);
    return directory;
}

// Who this process runs as, for a reason: "kv, running as bbs,".
void stop(CheckReport &report, const std::string &message, const std::string &reason)
{
    report.kv_error = message;
    report.stop_reason = reason + formatted(" (names resolve in %s)", current_directory().c_str());
}

std::string uncreatable_because(const std::string &name, const std::string &users);

// A note when the relative `name`, missing here, is there beside the
// configuration file `config`: the sysop ran kv from another directory.
std::string beside_configuration(const char *name, const std::string &config)
{
    size_t slash = config.find_last_of("/\\");
    if (slash == std::string::npos || name[0] == '/' || name[0] == '\\')
        return "";
    std::string there = config.substr(0, slash + 1) + name;
    FileProbe file;
    probe_file(there.c_str(), file);
    if (!file.exists)
        return "";
    return formatted("; there is %s beside the configuration, but names resolve in the current directory, not the "
                     "configuration's: run kv in %s, or write absolute names",
                     there.c_str(), config.substr(0, slash ? slash : 1).c_str());
}

// Why a file that kv opens for reading cannot be; "" when it can.
std::string unreadable_because(const char *name, const FileProbe &file, const std::string &config)
{
    if (!file.exists) {
        char other[256];
        if (probe_other_case(name, other))
            return formatted("there is no %s, but there is %s: names that differ in letter case are different files here",
                             name, other);
        if (file.missing && strchr(name, '\\') && file_slash_separates_directories())
            return formatted("there is no %s: a DOS name? Here a backslash is part of a file's name and / separates "
                             "directories",
                             name);
        return file.missing ? formatted("there is no %s", name) + beside_configuration(name, config)
                            : formatted("%s cannot be reached: %s", name, file.open_error);
    }
    if (file.directory)
        return formatted("%s is a directory", name);
    if (!file.regular)
        return formatted("%s is not a regular file", name);
    if (file.link_refused)
        return formatted("%s is a symbolic link kv does not follow: it follows only links of its own user or root, "
                         "in a directory no other user can write",
                         name);
    if (file.open_error[0] && file.owner == probe_user())
        return formatted("%s cannot read %s (%s): its permissions keep even its owner from reading it",
                         running_as().c_str(), name, file.open_error);
    if (file.open_error[0])
        return formatted("%s cannot read %s (%s), which belongs to %s", running_as().c_str(), name, file.open_error,
                         owner_name(file.owner).c_str());
    return "";
}

// A note when the directory of `name` is on a read-only file system.
std::string read_only_note(const std::string &name)
{
    if (!probe_read_only_file_system(name.c_str()))
        return "";
    return "; its file system is mounted read-only (under the systemd unit kv may write only in the board "
           "directory: add another directory with systemctl edit, ReadWritePaths=)";
}

// Why /S could not hold the users file, as inplace_hold_verdict decides
// it: the reasons explain the verdict.
std::string why_not_held(const std::string &users, HoldVerdict verdict, const std::string &taken,
                         const std::string &config)
{
    FileProbe file;
    probe_file((verdict == HOLD_NAME_TAKEN || verdict == HOLD_NAME_NOT_REMOVABLE ? taken : users).c_str(), file);
    std::string lock = make_backup_name(users) + ".kv-lock";
    switch (verdict) {
    case HOLD_WOULD_BEGIN:
        return "";
    case HOLD_CANT_OPEN:
        break;
    case HOLD_NOT_WRITABLE:
        return formatted("%s cannot write %s: /S writes the new levels into the users file itself, and a users "
                         "file kv may not write is left alone",
                         running_as().c_str(), users.c_str()) +
               read_only_note(users);
    case HOLD_OPEN_ELSEWHERE:
        return formatted("another program has %s open denying others writing it now (a node that opens it "
                         "without write sharing, or a reader that shares only reading): /S writes the levels into "
                         "the file itself",
                         users.c_str());
    case HOLD_NAME_TAKEN:
        return formatted("%s, a name /S %s, is %s, which /S can neither use nor remove: remove it", taken.c_str(),
                         taken == make_backup_name(users) ? "gives the previous users file" : "keeps beside the backup",
                         file.directory ? "a directory" : "not a regular file");
    case HOLD_NAME_NOT_REMOVABLE:
        return formatted("%s, a name /S %s, holds %s that %s may not remove or replace there: remove it",
                         taken.c_str(),
                         taken == make_backup_name(users) ? "gives the previous users file" : "keeps beside the backup",
                         taken == lock ? "something other than kv's own lock file" : "another user's entry",
                         running_as().c_str());
    case HOLD_RUN_UNDER_WAY:
        return formatted("another /S run holds its run lock %s now", lock.c_str());
    case HOLD_NO_LOCKS:
        return formatted("the file system of %s has no open-file locks, which /S needs for its run lock and the "
                         "record locks",
                         lock.c_str());
    }
    std::string reason = unreadable_because(users.c_str(), file, config);
    return reason.empty() ? formatted("%s cannot open %s for reading and writing", running_as().c_str(), users.c_str())
                          : reason;
}

// The users file as /S holds it, decided by the hold's own verdict.
bool users_file_can_be_held(const std::string &users, CheckReport &report)
{
    std::string taken;
    HoldVerdict verdict = inplace_hold_verdict(users.c_str(), make_backup_name(users).c_str(), taken);
    if (verdict == HOLD_WOULD_BEGIN)
        return true;
    stop(report, kv_message_text(MSG_CANT_ACCESS, users.c_str()), why_not_held(users, verdict, taken, report.config_file));
    return false;
}

// Why the backup stops the run, before it is held or at the commit: the
// table's check found it so.
std::string why_backup_stops(const StepStop &found, const std::string &users)
{
    const std::string &backup = found.first;
    if (found.message == MSG_BACKUP_SECOND_NAME)
        return formatted("%s is a second name (a hard link) of %s, which cannot be replaced while the users file is "
                         "open: remove %s with the nodes down",
                         backup.c_str(), users.c_str(), backup.c_str());
    FileProbe file;
    probe_file(backup.c_str(), file);
    if (file.directory)
        return formatted("the backup %s is a directory, which the commit's rename cannot replace here: remove it",
                         backup.c_str());
    return formatted("another program has the backup %s open now, and a file that is open cannot be replaced here",
                     backup.c_str());
}

// The backup name and the files /S creates beside it.
bool backup_can_be_made(const std::string &users, CheckReport &report)
{
    std::string backup = make_backup_name(users);
    std::string message = kv_message_text(MSG_CANT_ACCESS, users.c_str());
    if (!probe_may_write_directory_of(backup.c_str())) {
        stop(report, message,
             formatted("%s cannot create or remove files where %s goes, for the backup %s and its copy",
                       running_as().c_str(), users.c_str(), backup.c_str()) +
                 read_only_note(backup));
        return false;
    }
    return true;
}

// The trailer as /T finds it, open for reading; nullptr when there is none
// to read. `found` is the run's own verdict.
TextStream *trailer_as_found(TrailerFound &found)
{
    const std::string &trailer = run_config.trailer_file_name;
    found = TRAILER_MISSING;
    if (trailer.empty())
        return nullptr;
    return open_trailer(trailer.c_str(), nullptr, run_config.top_uploader_file_name.c_str(), found);
}

// The trailer, which /T reads once it has created the top uploader file.
bool trailer_can_be_read(CheckReport &report)
{
    const std::string &trailer = run_config.trailer_file_name;
    if (trailer.empty() || !uncreatable_because(run_config.top_uploader_file_name, report.users_file).empty())
        return true;
    TrailerFound found;
    if (TextStream *file = trailer_as_found(found))
        text_close(file);
    if (found != TRAILER_MISSING)
        return true;
    FileProbe probe;
    probe_file(trailer.c_str(), probe);
    std::string reason = unreadable_because(trailer.c_str(), probe, report.config_file);
    if (reason.empty())
        reason = formatted("%s is a symbolic link kv does not follow: it follows only links of its own user or root, in a "
                           "directory no other user can write",
                           trailer.c_str());
    stop(report, kv_message_text(MSG_TRAILER_NOT_FOUND, trailer.c_str()), "/T copies the trailer: " + reason);
    return false;
}

// A byte of a CP437 box-drawing or block character; two or more in a row
// are box art, which is no UTF-8 text.
bool is_box_byte(unsigned char c)
{
    return c >= 0xB0 && c <= 0xDF;
}

// The length of the UTF-8 sequence at `at` (1 for ASCII), 0 when the
// bytes there are no valid sequence.
size_t utf8_sequence(const std::string &text, size_t at)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                    : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; i++)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 0;
    return length;
}

// True when the text decodes whole as UTF-8 with at least one character
// beyond ASCII, and holds no run of box-drawing bytes.
bool reads_as_utf8(const std::string &text)
{
    bool beyond_ascii = false;
    for (size_t at = 0; at < text.size();) {
        if (at + 1 < text.size() && is_box_byte(text[at]) && is_box_byte(text[at + 1]))
            return false;
        size_t length = utf8_sequence(text, at);
        if (length == 0)
            return false;
        beyond_ascii = beyond_ascii || length > 1;
        at += length;
    }
    return beyond_ascii;
}

// kv copies the trailer byte for byte into a bulletin in code page 437: a
// trailer saved as UTF-8 shows there as other characters.
void check_trailer_encoding(CheckReport &report)
{
    const std::string &trailer = run_config.trailer_file_name;
    TrailerFound found;
    TextStream *file = trailer_as_found(found);
    if (!file)
        return;
    bool byte_order_mark = text_skip_byte_order_mark(file);
    std::string text;
    char piece[CONFIG_LINE_SIZE];
    const size_t ENOUGH = 1 << 20; // more than any bulletin's trailer
    while (text.size() < ENOUGH && text_read_line(file, piece, sizeof piece) > 0)
        text += piece;
    text_close(file);
    if (byte_order_mark)
        report.warnings.push_back(formatted("the trailer %s starts with a UTF-8 byte-order mark, which kv copies into "
                                            "the bulletin as three characters of code page 437: save it as "
                                            "code page 437 (OEM-US, DOS) text", trailer.c_str()));
    else if (reads_as_utf8(text))
        report.warnings.push_back(formatted("the trailer %s is saved as UTF-8: kv copies it byte for byte into a "
                                            "bulletin in code page 437, where each letter beyond ASCII shows as two "
                                            "or three others: save it as code page 437 (OEM-US, DOS) text",
                                            trailer.c_str()));
}

// What a name a stopped run left beside the backup is.
const char *kind_of(LeftoverKind kind)
{
    switch (kind) {
    case LEFTOVER_JOURNAL:
        return "a commit that stopped";
    case LEFTOVER_BACKUP_COPY:
        return "a backup copy of a run that stopped";
    case LEFTOVER_UNDO_JOURNAL:
        break;
    }
    return "an undo journal that was never committed";
}

// What the next /S does with it, as the recovery decides.
const char *fate_of(LeftoverFate fate)
{
    switch (fate) {
    case FATE_REDONE:
        return "the next /S writes the levels it lists, and the backup copy that goes with it becomes the backup";
    case FATE_FINISHED:
        return "its levels are written and USERS.BAK is its backup copy: the next /S or kvundo makes it the list "
               "of changes";
    case FATE_REMOVED_OTHER_NAMES:
        return "most of the records it lists hold other users now: the next /S removes it without redoing it, and "
               "the night stays as the levels show it";
    case FATE_UNDO_COMPLETED:
        return "an undo that stopped: the next /S or kvundo puts back the levels it lists";
    case FATE_BECOMES_BACKUP:
        return "the next /S makes it the backup";
    case FATE_REMOVED:
        return "no journal to redo goes with it: the next /S removes it";
    case FATE_REMOVED_NOT_PRIVATE:
        return "it is not kv's own file, or others may write it: the next /S removes it without redoing it";
    case FATE_REMOVED_DAMAGED:
        return "it is no whole journal: the next /S removes it without redoing it";
    case FATE_REMOVED_OTHER_USERS_FILE:
        return "it was written for another users file: the next /S removes it without redoing it";
    case FATE_REMOVED_NO_COPY:
        break;
    }
    return "the backup copy it was written with is gone: the next /S removes it without redoing it";
}

// What stopped runs left, in one place: the users file's (beside its
// backup) and the reports' temporaries, each with what the next run does
// with it, decided by the code that does it.
void list_leftovers(CheckReport &report)
{
    const std::string &users = report.users_file;
    for (const Leftover &left : inplace_leftovers(users.c_str(), make_backup_name(users).c_str())) {
        FileProbe file;
        probe_file(left.name.c_str(), file);
        report.warnings.push_back(formatted("%s is left from a run of kv that was stopped (%lld bytes): %s: %s",
                                            left.name.c_str(), (long long)file.size, kind_of(left.kind),
                                            fate_of(left.fate)));
    }
    // Only kv's own are listed: another user's file under such a name is
    // no run's, and kv's temporaries never take it.
    for (const std::string &name : {run_config.top_uploader_file_name, run_config.users_list_file_name}) {
        std::vector<bool> removable;
        std::vector<std::string> temporaries = text_leftover_temporaries(name.c_str(), removable);
        for (size_t i = 0; i < temporaries.size(); i++) {
            FileProbe file;
            probe_file(temporaries[i].c_str(), file);
            report.warnings.push_back(formatted("%s is left from a run of kv that was stopped (%lld bytes): %s",
                                                temporaries[i].c_str(), (long long)file.size,
                                                removable[i] ? "the next run removes it"
                                                             : "another program holds it, or it has other names, so "
                                                               "kv leaves it: remove it yourself"));
        }
    }
}

// What a run writes, one file after another, and what each failure does.
struct Writing {
    std::string name;            // where it goes
    std::string what;            // for the reason
    int64_t bytes;               // what it takes at most
    int64_t replaced;            // what the file it takes the place of frees then
    bool stops;                  // a failure stops the run (else the report is left out)
};

int64_t rounded_up(int64_t bytes, int64_t block)
{
    return block > 0 ? (bytes + block - 1) / block * block : bytes;
}

int64_t size_of(const std::string &name)
{
    FileProbe file;
    probe_file(name.c_str(), file);
    return file.regular ? file.size : 0;
}

// The users list's bytes, line by line as kv writes them.
int64_t users_list_size(const std::string &users)
{
    UsersFile input{file_open_read(users.c_str()), users.c_str()};
    if (input.file == NO_FILE)
        return 0;
    int64_t size = list_frame_size();
    RecordChunk &chunk = record_chunk;
    while (read_chunk(input, chunk) > 0)
        for (long k = 0; k + RECORD_SIZE <= chunk.count; k += RECORD_SIZE)
            size += list_line_size(chunk.bytes + k);
    file_close(input.file);
    return size;
}

// The trailer's bytes as /T copies them: each line end as CR LF.
int64_t trailer_size()
{
    TrailerFound found;
    TextStream *file = trailer_as_found(found);
    if (!file)
        return 0;
    int64_t size = 0;
    char piece[CONFIG_LINE_SIZE];
    while (text_read_line(file, piece, sizeof piece) > 0)
        size += text_mode_size(piece);
    text_close(file);
    return size;
}

// In the order kv /T /S /U writes them: the backup copy beside the old
// backup, the top uploader file and the users list (each under its
// temporary beside the previous one, which it then replaces), and the
// journal of the changes the rules make now: the copy is counted at its
// full size, the journal by the dry run's own changes.
std::vector<Writing> what_the_run_writes(const std::string &users)
{
    const RunConfig &c = run_config;
    std::string backup = make_backup_name(users);
    int64_t records = size_of(users) / RECORD_SIZE;
    long changes = count_level_changes(users);
    int64_t journaled = changes < 0 ? records : changes;   // unreadable: the most it could be
    int rows = int(records < c.top_uploader_count ? records : c.top_uploader_count);
    return {
        {backup + ".kv-snapshot", "a backup copy of " + users, size_of(users), 0, true},
        {c.top_uploader_file_name, "the top uploader file", top_uploaders_size(rows, trailer_size()),
         size_of(c.top_uploader_file_name), false},
        {c.users_list_file_name, "the users list", users_list_size(users), size_of(c.users_list_file_name), false},
        {backup + ".kv-journal", "the journal", change_list_size(journaled), 0,
         true},
    };
}

// Counts what the run writes, its first `count` writings, against the
// space free on each file system: a copy or a journal that does not fit stops the run, a report that does
// not fit is left out (its temporary goes, and its space with it).
bool room_for_the_run(const std::string &users, size_t count, CheckReport &report)
{
    std::map<uint64_t, int64_t> free_on;
    std::vector<Writing> writings = what_the_run_writes(users);
    if (writings.size() > count)
        writings.resize(count);
    for (const Writing &writing : writings) {
        SpaceProbe space;
        if (writing.name.empty() || !probe_space_beside(writing.name.c_str(), space))
            continue;
        if (!free_on.count(space.device))
            free_on[space.device] = space.free_bytes;
        int64_t &free_bytes = free_on[space.device];
        int64_t need = rounded_up(writing.bytes, space.block);
        if (need <= free_bytes) {
            free_bytes += rounded_up(writing.replaced, space.block) - need;
            continue;
        }
        int64_t before = space.free_bytes - free_bytes;
        std::string reason = formatted("%s, %lld bytes, as %s: with the %lld bytes the run writes before it on that "
                                       "file system, it needs %lld bytes there where %lld are free",
                                       writing.what.c_str(), (long long)writing.bytes, writing.name.c_str(),
                                       (long long)before, (long long)before + (long long)need, (long long)space.free_bytes);
        if (writing.stops) {
            stop(report, kv_message_text(MSG_ERROR_WRITING, users.c_str()), "/S writes " + reason);
            return false;
        }
        report.warnings.push_back(formatted("kv would say \"%s\" and go on without it: ",
                                            kv_message_text(MSG_ERROR_WRITING, writing.name.c_str()).c_str()) +
                                  reason);
    }
    return true;
}

// True when the report `name` leads to the trailer as it now stands.
bool is_the_trailer(const std::string &name)
{
    const std::string &trailer = run_config.trailer_file_name;
    TextStream *a = trailer.empty() ? nullptr : text_open_read(trailer.c_str(), FOLLOW_OWNED_LINKS);
    TextStream *b = a ? text_open_read(name.c_str(), FOLLOW_OWNED_LINKS) : nullptr;
    bool same = b && text_same_file(a, b);
    if (b)
        text_close(b);
    if (a)
        text_close(a);
    return same;
}

// Why the directory of the new report `name` takes no file; "" when it does.
std::string directory_refuses(const std::string &name)
{
    if (probe_may_write_directory_of(name.c_str()))
        return "";
    size_t slash = name.find_last_of(file_directory_separators());
    FileProbe directory = {};
    if (slash != std::string::npos && slash > 0)
        probe_file(name.substr(0, slash).c_str(), directory);
    if (slash != std::string::npos && slash > 0 && !directory.directory)
        return formatted("its directory %s is not there", name.substr(0, slash).c_str());
    return running_as() + " cannot create files in its directory" + read_only_note(name);
}

// Why a file there refuses to be written: kv's open would not have it.
std::string unwritable_because(const std::string &name, const FileProbe &file)
{
    if (name.empty())
        return "its data line gives no name (a line of spaces)";
    if (file.directory)
        return "it is a directory";
    if (file.exists && !file.regular)
        return "it is not a regular file";
    // kv follows a report's link on the same terms as the trailer's.
    if (file.link_refused)
        return "it is a symbolic link kv does not follow: it follows only links of its own user or root, in a directory "
               "no other user can write";
    // A host that cannot create the file says so of the name; the
    // directory may be why.
    std::string directory = file.exists ? "" : directory_refuses(name);
    return !directory.empty() ? directory : running_as() + " may not write it" + read_only_note(name);
}

// Why kv could not create the report `name`; "" when it could. Whether it
// could is text_open_write's own verdict; the reasons explain it.
std::string uncreatable_because(const std::string &name, const std::string &users)
{
    FileProbe file;
    probe_file(name.c_str(), file);
    switch (text_report_verdict(name.c_str())) {
    case REPORT_WOULD_OPEN:
        return file.exists ? "" : directory_refuses(name);
    case REPORT_GUARDED:
        if (name == users || name == make_backup_name(users))
            return "it is named as the users file or its backup";
        if (is_the_trailer(name))
            return "it is the trailer, which kv never writes over";
        return "it is a file the run keeps (the users file, its backup, a file of /S or the configuration) under "
               "another name";
    case REPORT_TEMPORARY_NAME:
        return "the name is one kv gives a report while it writes it";
    case REPORT_BINARY_DATA:
        return "it holds a NUL byte in its first 4,096 bytes, as a users file or a backup does, which no report "
               "does: kv writes no report over it";
    case REPORT_UNWRITABLE:
        break;
    }
    return unwritable_because(name, file);
}

// A report kv cannot create: kv says so and goes on without it (status 2).
// One it can write only in place, for want of a temporary, is warned of.
void check_report_file(CheckReport &report, const std::string &name, KvMessage message)
{
    std::string reason = uncreatable_because(name, report.users_file);
    // A report named as the users file or its backup is warned of with the settings.
    const std::string &users = report.users_file;
    bool warned_already = name == users || name == make_backup_name(users);
    if (!reason.empty() && !warned_already)
        report.warnings.push_back(formatted("kv would say \"%s\" and go on without it: %s",
                                            kv_message_text(message, name.c_str()).c_str(), reason.c_str()));
    else if (reason.empty() && text_report_lacks_temporary(name.c_str()))
        report.warnings.push_back(formatted("kv would write %s in place, not whole: no temporary can be created and "
                                            "locked beside it (%s may not add files to its directory, or its file "
                                            "system has no record locks), so a reader can see it half written",
                                            name.c_str(), running_as().c_str()));
}

// kv that stays root (in a directory of root's) refuses every file whose
// directory another user can write, where a name could be swapped for a
// link to a file of root's: asked of kv's own opens, without opening.
bool root_may_open(const std::string &name, CheckReport &report)
{
    std::string message = name.empty() ? "" : refusal_text(file_open_refusal(name.c_str()));
    if (message.empty())
        return true;
    stop(report, message,
         formatted("kv runs as root here, and the directory of %s can be written by another user: run kv in the "
                   "board's own directory, as its account",
                   name.c_str()));
    return false;
}

} // namespace

std::string why_unreadable(const char *name, const std::string &config)
{
    FileProbe file;
    probe_file(name, file);
    std::string reason = unreadable_because(name, file, config);
    return reason.empty() ? "it is held by a running kv /S" : reason;
}

namespace {

// What the act of an entry would meet, which kv finds only by acting:
// looked at here beside the entry, with the reasons. False on a stop.
bool act_can_go_on(RunStepId step, const RunState &run, CheckReport &report)
{
    const std::string &users = run.users_file_name;
    switch (step) {
    case STEP_GUARD_FILES:
        // The files kv guards against its reports, guarded as kv guards them.
        guard_files_of_the_run(run.config_path, users, run.backup_name);
        return true;
    case STEP_HOLD_USERS_FILE:
        return users_file_can_be_held(users, report) && backup_can_be_made(users, report) &&
               room_for_the_run(users, 1, report);
    case STEP_TOP_UPLOADER_FILE:
        return trailer_can_be_read(report);
    case STEP_COMMIT:
        return room_for_the_run(users, SIZE_MAX, report);
    default:
        return true;
    }
}

// The warnings of a run that goes through, each beside the entry that
// would meet it.
void warn_of(RunStepId step, CheckReport &report)
{
    switch (step) {
    case STEP_REPORT_LEFTOVERS:
        list_leftovers(report);
        break;
    case STEP_TOP_UPLOADER_FILE:
        check_report_file(report, run_config.top_uploader_file_name, MSG_CANT_CREATE_TOP_UPLOADERS);
        check_trailer_encoding(report);
        break;
    case STEP_PROGRESS_LINE:
        check_report_file(report, run_config.users_list_file_name, MSG_CANT_CREATE_USERS_LIST);
        break;
    default:
        break;
    }
}

// The reason beside the stop an entry's own check found.
std::string why_check_stops(RunStepId step, const StepStop &found, const std::string &users)
{
    if (step == STEP_OWN_BACKUP)
        return "its name already ends in .BAK, which /S gives the previous users file: rename it";
    return why_backup_stops(found, users);
}

} // namespace

void foresee_stops(CheckReport &report)
{
    // The run kv KV.CFG /T /S /U would make, entry by entry of kv's own
    // table; the configuration is read already.
    RunState run;
    run.config_path = report.config_file.c_str();
    run.options = RunOptions{1, 1, 1};
    run.users_file_name = report.users_file;
    run.backup_name = make_backup_name(report.users_file);
    CheckReport later = report; // the warnings of a run that goes through
    later.warnings.clear();
    for (const RunStep &step : RUN_STEPS) {
        if (step.id == STEP_CONFIGURATION || !step.applies(run))
            continue;
        for (const std::string &name : step.names(run))
            if (!root_may_open(name, report))
                return;
        if (step.check) {
            StepStop found = step.check(run);
            if (found.message != MSG_COUNT) {
                stop(report, stop_text(found), why_check_stops(step.id, found, run.users_file_name));
                return;
            }
        }
        if (!act_can_go_on(step.id, run, report))
            return;
        warn_of(step.id, later);
    }
    report.warnings.insert(report.warnings.end(), later.warnings.begin(), later.warnings.end());
}
