// The users list: banner, boxed column header, one line per record and
// the closing rule.
#pragma once

#include "platform/platform.h"

void write_list_header(TextStream *list);

// One line for the 152-byte record at `record`.
void write_list_line(TextStream *list, const unsigned char *record);

void write_list_trailer(TextStream *list);
