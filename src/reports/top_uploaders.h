// The ranking of the users with the most uploads, and the top uploader
// file that lists them.
#pragma once

#include "users/user_record.h"

#include <cstdint>

const int TOP_UPLOADER_SLOTS = 100;

struct TopUploaderEntry {
    int16_t uploads;
    int32_t record_number;           // 0-based position in the users file
};

// Entries 0 to count-1, most uploads first, equal uploads in file order.
struct TopUploaderList {
    int16_t count;
    TopUploaderEntry entries[TOP_UPLOADER_SLOTS];
};

extern TopUploaderList top_uploaders;

// Reads the whole input once and ranks its records into top_uploaders.
void scan_top_uploaders(const UsersFile &input);

// Writes the top uploader file from top_uploaders, reading the listed
// records back from the input, and the trailer file's text after them.
// False when the report could not be created or written whole; the run
// goes on.
bool write_top_uploaders(const UsersFile &input, const char *file_name, RefusalResult &refused);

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
