// Reports written whole: each report goes to a temporary beside its final
// file and is renamed over it only when complete and durable. A stop, a
// full disk or a failed write removes the temporary and leaves the
// previous report. A report that cannot be replaced so (other names, an
// access list, another owner, a rename the host refuses) is written in
// place, as a text file always was.
#include "platform/host.h"

#include <cstring>
#include <strings.h>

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

// Removes the temporary a stopped run left, when it is still kv's and
// nobody holds it.
void remove_leftover(const std::string &temporary)
{
    if (host_is_leftover_temporary(temporary.c_str()))
        host_unlink(temporary.c_str());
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
    FileHandle to = open_unheld_output(report.final_name.c_str());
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
    if (is_guarded_name(name) || (host_identity_of_name(name, identity) && is_held_identity(identity)))
        return REPORT_GUARDED;
    if (text_is_temporary_name(name))
        return REPORT_TEMPORARY_NAME;
    target = host_look_at_report(name, look_only, identity);
    if ((target == REPORT_REPLACEABLE || target == REPORT_IN_PLACE) && is_held_identity(identity))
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

FileHandle report_create(const char *name)
{
    ReportTarget target;
    if (judge_report(name, false, target) != REPORT_WOULD_OPEN)
        return NO_FILE;
    std::string final_name = host_final_name(name);
    std::string temporary = final_name + REPORT_TEMPORARY_SUFFIX;
    remove_leftover(temporary);
    FileHandle file = NO_FILE;
    bool refused = true;
    if (target != REPORT_IN_PLACE && report_count < MAX_REPORTS)
        file = host_create_report_temporary(temporary.c_str(),
                                            target == REPORT_REPLACEABLE ? final_name.c_str() : nullptr, refused);
    if (file == NO_FILE)
        return refused ? open_unheld_output(name) : NO_FILE;
    ReportFile &report = reports[report_count++];
    report = ReportFile{file, FileIdentity{}, final_name, temporary};
    host_identity_of_file(file, report.identity);
    return file;
}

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
    FileIdentity identity{};
    std::string spelled = std::string(name) + REPORT_TEMPORARY_SUFFIX;
    return host_identity_of_name(spelled.c_str(), identity) && same_identity(identity, report->identity);
}

void text_remove_leftover_temporary(const char *report_name)
{
    if (*report_name && !text_is_temporary_name(report_name))
        remove_leftover(host_final_name(report_name) + REPORT_TEMPORARY_SUFFIX);
}

std::string text_leftover_temporary(const char *report_name, bool &removable)
{
    removable = false;
    if (!*report_name || text_is_temporary_name(report_name))
        return "";
    std::string temporary = host_final_name(report_name) + REPORT_TEMPORARY_SUFFIX;
    FileIdentity identity{};
    if (host_entry_kind(temporary.c_str(), identity) == ENTRY_NONE)
        return "";
    removable = host_is_leftover_temporary(temporary.c_str());
    return temporary;
}

namespace {

// The directory part of `name` ("." when it has none) and the rest.
void split_name(const char *name, std::string &directory, std::string &base)
{
    std::string whole = name;
    size_t cut = whole.find_last_of(file_directory_separators());
    directory = cut == std::string::npos ? "." : cut == 0 ? whole.substr(0, 1) : whole.substr(0, cut);
    base = cut == std::string::npos ? whole : whole.substr(cut + 1);
}

} // namespace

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
