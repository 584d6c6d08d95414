// What the text stream files of this folder share with each other: the
// line-end bytes, the writer's flush and formatter (which the error stream
// uses too) and the closing of every stream at the program's end.
#pragma once

#include "platform/host.h"

#include <cstdarg>

const char CR = '\r';
const char LF = '\n';

// Writes out what the stream's buffer holds: to its file, or to the
// error stream for the error stream's own TextStream.
void flush_stream(TextStream *stream);

// Writes the format with its arguments into the stream in text mode.
void put_formatted(TextStream *stream, const char *format, va_list args);

// Writes out and closes every open text stream.
void close_all_streams();
