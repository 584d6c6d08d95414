// Reports written whole: each report goes to a temporary beside its final
// file and is renamed over it only when complete and durable. A stop, a
// full disk or a failed write removes the temporary and leaves the
// previous report. A report that cannot be replaced so (other names, an
// access list, another owner, a rename the host refuses) is written in
// place, as a text file always was.
//
// A temporary's name is the report's, a unique part and ".kv-part"
// (TOPTEN.TXT.q3ZT0b.kv-part), made as mkstemp makes one: random, and
// created exclusively, so that no name a member makes in advance is the
// one a run takes. Its states:
//   missing   -> written   report_create made it (O_EXCL, locked by the run)
//   written   -> in place  report_finish renamed it over the report
//   written   -> missing   a failed or stopped report, removed
//   written   -> leftover  a kill or a power cut; the next run removes every
//                          name of the pattern that is kv's user's own
//                          regular file with one link, unlocked, and no other
#include "output/report_output.h"

#include "output/guard.h"
#include "platform/host.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <vector>

const char *const REPORT_TEMPORARY_SUFFIX = ".kv-part";

namespace {

// A report being written under its temporary name.
struct ReportFile {
    FileHandle file;             // the temporary, open for writing
    FileIdentity identity;
    std::string final_name;      // the file it becomes, links resolved
    std::string temporary;
};
const int MAX_REPORTS = 4;       // a run writes two reports
ReportFile reports[MAX_REPORTS];
int report_count = 0;

const size_t HEAD_SIZE = 4096;   // where a file that is no report shows its NUL
const size_t PART_SIZE = 6;      // letters and digits of a temporary's unique part
const int NAME_ATTEMPTS = 16;    // fresh parts tried while a name is taken

// The directory part of `name` ("." when it has none) and the rest.
void split_name(const char *name, std::string &directory, std::string &base)
{
    std::string whole = name;
    size_t cut = whole.find_last_of(file_directory_separators());
    directory = cut == std::string::npos ? "." : cut == 0 ? whole.substr(0, 1) : whole.substr(0, cut);
    base = cut == std::string::npos ? whole : whole.substr(cut + 1);
}

// A unique part: PART_SIZE letters and digits from the system's random
// source (or the test build's KV_TEST_PART, while that name is free).
std::string unique_part(int attempt)
{
    std::string part;
    if (attempt == 0 && temporary_part_for_tests(part))
        return part;
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[PART_SIZE];
    if (!host_random_bytes(random, sizeof random))
        return "";
    for (unsigned char byte : random)
        part += LETTERS[byte % (sizeof LETTERS - 1)];
    return part;
}

// True when `entry` is a temporary's name of the report whose last
// component is `base`: base, a dot, a unique part, the suffix.
bool is_temporary_of(const std::string &entry, const std::string &base)
{
    size_t suffix = strlen(REPORT_TEMPORARY_SUFFIX);
    if (entry.size() != base.size() + 1 + PART_SIZE + suffix || entry.compare(0, base.size(), base) != 0 ||
        entry[base.size()] != '.' || strcasecmp(entry.c_str() + entry.size() - suffix, REPORT_TEMPORARY_SUFFIX) != 0)
        return false;
    for (size_t i = base.size() + 1; i < base.size() + 1 + PART_SIZE; i++)
        if (!isalnum(static_cast<unsigned char>(entry[i])))
            return false;
    return true;
}

// The temporaries of the report `final_name` that stopped runs left, as
// paths: regular files of kv's user under a name of the pattern (another
// user's file there is no run's), with `removable` for each: one link,
// and no run's now.
struct LeftTemporary {
    std::string name;
    std::string tail;            // what follows the report's own name
    bool removable;
};
std::vector<LeftTemporary> leftovers_of(const std::string &final_name)
{
    std::string directory, base;
    split_name(final_name.c_str(), directory, base);
    std::vector<std::string> names;
    std::vector<LeftTemporary> found;
    if (base.empty() || !host_names_in_directory(directory.c_str(), names))
        return found;
    std::sort(names.begin(), names.end());
    for (const std::string &entry : names)
        if (is_temporary_of(entry, base)) {
            std::string path = directory == "." ? entry : directory + "/" + entry;
            if (directory.size() == 1 && strchr(file_directory_separators(), directory[0]))
                path = directory + entry;       // the root
            if (host_entry_is_own_file(path.c_str()))
                found.push_back(LeftTemporary{path, entry.substr(base.size()), host_is_leftover_temporary(path.c_str())});
        }
    return found;
}

// Removes the temporaries stopped runs left beside the report, those
// still kv's own that nobody holds.
void remove_leftovers(const std::string &final_name)
{
    for (const LeftTemporary &left : leftovers_of(final_name))
        if (left.removable)
            host_unlink(left.name.c_str());
}

ReportFile *report_of(FileHandle file)
{
    for (int i = 0; i < report_count; i++)
        if (reports[i].file == file)
            return &reports[i];
    return nullptr;
}

void forget(ReportFile *report)
{
    *report = reports[--report_count];
}

// Removes the temporary while it is still the run's own file.
void remove_temporary(const ReportFile &report)
{
    FileIdentity now{};
    if (host_entry_kind(report.temporary.c_str(), now) == ENTRY_REGULAR && same_identity(now, report.identity))
        host_unlink(report.temporary.c_str());
}

// Where the host refuses the rename (another program has the report
// open, say): the complete temporary's bytes are written into the report
// itself, as a report written in place.
bool copy_into_place(const ReportFile &report)
{
    FileHandle from = host_open_text_input(report.temporary.c_str(), true);
    FileIdentity opened{};
    if (from != NO_FILE && !(host_identity_of_file(from, opened) && same_identity(opened, report.identity))) {
        host_close(from); // not the temporary this run wrote
        from = NO_FILE;
    }
    if (from == NO_FILE)
        return false;
    FileHandle to = open_unguarded_output(report.final_name.c_str());
    int64_t size = host_size(from);
    bool copied = to != NO_FILE && size >= 0 && host_copy_through_buffer(from, to, 0, size);
    if (to != NO_FILE)
        copied = host_close(to) == 0 && copied;
    host_close(from);
    return copied;
}

} // namespace

bool text_is_temporary_name(const char *name)
{
    size_t length = strlen(name), suffix = strlen(REPORT_TEMPORARY_SUFFIX);
    return length >= suffix && strcasecmp(name + length - suffix, REPORT_TEMPORARY_SUFFIX) == 0;
}

// A users file, a backup or another program's data.
bool file_holds_binary_data(const char *name)
{
    FileHandle file = host_open_text_input(name, true);
    if (file == NO_FILE)
        return false;
    char head[HEAD_SIZE];
    int64_t got = host_read_at(file, head, int64_t(sizeof head), 0);
    host_close(file);
    return got > 0 && memchr(head, 0, size_t(got)) != nullptr;
}

// What text_open_write makes of `name`, and how the report can replace
// the file there. A file the run holds or guards is refused before
// anything is opened.
ReportVerdict judge_report(const char *name, bool look_only, ReportTarget &target)
{
    target = REPORT_REFUSED;
    // An empty name (a data line of spaces) names no file to create.
    if (!*name)
        return REPORT_UNWRITABLE;
    FileIdentity identity{};
    if (is_guarded_name(name) || (host_identity_of_name(name, identity) && is_guarded_identity(identity)))
        return REPORT_GUARDED;
    if (text_is_temporary_name(name))
        return REPORT_TEMPORARY_NAME;
    target = host_look_at_report(name, look_only, identity);
    if ((target == REPORT_REPLACEABLE || target == REPORT_IN_PLACE) && is_guarded_identity(identity))
        target = REPORT_REFUSED;
    if (target == REPORT_REFUSED)
        return REPORT_UNWRITABLE;
    if (target != REPORT_MISSING && file_holds_binary_data(name))
        return REPORT_BINARY_DATA;
    return REPORT_WOULD_OPEN;
}

ReportVerdict text_report_verdict(const char *name)
{
    ReportTarget target;
    return judge_report(name, true, target);
}

namespace {

// Opens the report `name` for writing: a temporary beside it, or the file
// itself, emptied. NO_FILE when the report may not be written at all.
FileHandle report_create(const char *name)
{
    ReportTarget target;
    if (judge_report(name, false, target) != REPORT_WOULD_OPEN)
        return NO_FILE;
    std::string final_name = host_final_name(name);
    remove_leftovers(final_name);
    FileHandle file = NO_FILE;
    bool refused = true;
    std::string temporary;
    // A name another file has taken meanwhile is passed over for a fresh
    // part; a temporary refused otherwise means the report goes in place.
    for (int attempt = 0; attempt < NAME_ATTEMPTS && target != REPORT_IN_PLACE && report_count < MAX_REPORTS;
         attempt++) {
        std::string part = unique_part(attempt);
        if (part.empty())
            break;
        temporary = final_name + "." + part + REPORT_TEMPORARY_SUFFIX;
        file = host_create_report_temporary(temporary.c_str(),
                                            target == REPORT_REPLACEABLE ? final_name.c_str() : nullptr, refused);
        FileIdentity taken{};
        if (file != NO_FILE || !refused || host_entry_kind(temporary.c_str(), taken) == ENTRY_NONE)
            break;
    }
    if (file == NO_FILE)
        return refused ? open_unguarded_output(name) : NO_FILE;
    ReportFile &report = reports[report_count++];
    report = ReportFile{file, FileIdentity{}, final_name, temporary};
    host_identity_of_file(file, report.identity);
    return file;
}

// Ends the report opened as `file`: with `whole`, a temporary is made
// durable and takes the final name (or, where that rename is refused,
// its bytes are copied into the final file); otherwise the temporary is
// removed and the previous report stays. False when the report did not
// reach its final name whole.
bool report_finish(FileHandle file, bool whole)
{
    ReportFile *found = report_of(file);
    if (!found)
        return host_close(file) == 0 && whole;
    ReportFile report = *found;
    forget(found);
    bool done = whole && host_sync(file);
    done = host_close(file) == 0 && done && !proc_stop_requested();
    if (done && host_put_report_in_place(report.temporary.c_str(), report.final_name.c_str())) {
        host_sync_directory_of(report.final_name.c_str());
        return true;
    }
    if (done)
        done = copy_into_place(report);
    remove_temporary(report);
    return done;
}

// The same final name once links are followed, or a spelling the file
// system folds to it: the temporary is found under that spelling too.
bool report_is_named(FileHandle file, const char *name)
{
    const ReportFile *report = report_of(file);
    if (!report)
        return false;
    if (host_final_name(name) == report->final_name)
        return true;
    // The temporary's own part after this spelling of the report's name.
    FileIdentity identity{};
    std::string spelled = std::string(name) + report->temporary.substr(report->final_name.size());
    return host_identity_of_name(spelled.c_str(), identity) && same_identity(identity, report->identity);
}

} // namespace

TextStream *text_open_write(const char *name)
{
    FileHandle file = report_create(name);
    return file == NO_FILE ? nullptr : text_stream_for_writing(file, report_finish);
}

void text_remove_leftover_temporary(const char *report_name)
{
    if (*report_name && !text_is_temporary_name(report_name))
        remove_leftovers(host_final_name(report_name));
}

std::vector<std::string> text_leftover_temporaries(const char *report_name, std::vector<bool> &removable)
{
    std::vector<std::string> names;
    removable.clear();
    if (!*report_name || text_is_temporary_name(report_name))
        return names;
    for (const LeftTemporary &left : leftovers_of(host_final_name(report_name))) {
        names.push_back(report_name + left.tail);         // as the configuration spells the report
        removable.push_back(left.removable);
    }
    return names;
}

bool text_report_lacks_temporary(const char *name)
{
    ReportTarget target;
    if (!*name || judge_report(name, true, target) != REPORT_WOULD_OPEN || target == REPORT_IN_PLACE)
        return false;
    std::string final_name = host_final_name(name);
    bool exists = target == REPORT_REPLACEABLE;
    // Where no file can be created the new report is not written at all.
    return (exists && !probe_may_write_directory_of(final_name.c_str())) || !host_locks_work_beside(final_name.c_str());
}

// Before the run there is no temporary whose identity tells: the names
// are the same as the host resolves them, or the same name in one
// directory, told by the directory's identity.
bool text_is_report_name(TextStream *report, const char *report_name, const char *name)
{
    if (report)
        return report_is_named(report->file, name);
    if (host_final_name(name) == host_final_name(report_name))
        return true;
    std::string directory, base, report_directory, report_base;
    split_name(name, directory, base);
    split_name(report_name, report_directory, report_base);
    FileIdentity here{}, there{};
    return base == report_base && host_identity_of_name(directory.c_str(), here) &&
           host_identity_of_name(report_directory.c_str(), there) && same_identity(here, there);
}
