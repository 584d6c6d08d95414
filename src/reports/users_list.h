// The users list: banner, boxed column header, one line per record and
// the closing rule.
#pragma once

#include "platform/platform.h"
#include "reports/text_line.h"

void write_list_header(TextStream *list);

// One line for the 152-byte record at `record`.
void write_list_line(TextStream *list, const unsigned char *record);

void write_list_trailer(TextStream *list);

// The bytes the list takes on disk, each line end as CR LF: its header
// and trailer, and the line of the record at `record`.
int64_t list_frame_size();
int64_t list_line_size(const unsigned char *record);
