// The ranking of the users with the most uploads, and the top uploader
// file that lists them.
#pragma once

#include "users/user_record.h"

#include <cstdint>

const int TOP_UPLOADER_SLOTS = 100;

struct TopUploaderEntry {
    int16_t uploads;
    int16_t row;                     // the slot of rows that holds its record
    int32_t record_number;           // 0-based position in the users file
};

// Entries 0 to count-1, most uploads first, equal uploads in file order,
// and the bytes of each entry's record, so that the report needs no read
// back: a record that leaves the ranking gives its slot to the one that
// takes its place.
struct TopUploaderList {
    int16_t count;
    TopUploaderEntry entries[TOP_UPLOADER_SLOTS];
    UserRecord rows[TOP_UPLOADER_SLOTS];
};

extern TopUploaderList top_uploaders;

// Reads the whole input once and ranks its records into top_uploaders.
void scan_top_uploaders(const UsersFile &input);

// Ranks the record `record` of the users file, at `record_number`, into
// top_uploaders (emptied before the first record with top_uploaders.count = 0).
void rank_top_uploader(const unsigned char *record, int32_t record_number);

// True while a record with `uploads` may still be among the top
// uploaders when the ranking is complete: the ranking is not full, or
// the uploads reach its last entry's (which only rises).
bool may_rank_among_top(int16_t uploads);

// Opens the top uploader file `file_name` for writing; nullptr, said,
// when it cannot be created (the run goes on), or unsaid with a full
// table of files in `refused` (the run stops).
TextStream *open_top_uploaders(const char *file_name, RefusalResult &refused);

// Writes the top uploader file from top_uploaders into `out`, opened by
// open_top_uploaders, and the trailer file's text after them, and closes
// it. False when it was not written whole; the run goes on. A full table
// of files is said in `refused`, once the report is finished.
bool write_top_uploaders(TextStream *out, const char *file_name, RefusalResult &refused);

// How /T finds the trailer `trailer_name` as it writes the report
// `report_name`, open as `report` (or, with no `report`, before the run):
// open for reading (returned), the report itself under another spelling
// (a trailer that did not exist as the run began, read as empty), or
// missing, which stops the run.
enum TrailerFound { TRAILER_OPEN, TRAILER_IS_THE_REPORT, TRAILER_MISSING };
TextStream *open_trailer(const char *trailer_name, TextStream *report, const char *report_name, TrailerFound &found);

// The most bytes the top uploader file takes on disk with `rows` rows and
// a trailer of `trailer_size` bytes as written.
int64_t top_uploaders_size(int rows, int64_t trailer_size);
