// The error stream (unbuffered, in text mode), fatal stops and process exit.
#include "platform/text_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

TextStream error_stream;         // written out at the end of every message

// Formats a message and writes it out at once.
void write_error_stream(const char *format, va_list args)
{
    error_stream.to_error_stream = true;
    error_stream.buffer = error_stream.own_buffer;
    error_stream.size = sizeof error_stream.own_buffer;
    error_stream.fill = 0;
    put_formatted(&error_stream, format, args);
    flush_stream(&error_stream);
}

} // namespace

void err_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_error_stream(format, args);
    va_end(args);
}

void err_vmessage(const char *format, va_list args)
{
    write_error_stream(format, args);
}

void err_fatal(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_error_stream(format, args);
    va_end(args);
    proc_exit(1);
}

void stop_loudly(const char *message)
{
    host_write_error_stream(message, strlen(message));
    if (HOST_ERROR_STREAM_CRLF)
        host_write_error_stream("\r", 1);
    host_write_error_stream("\n", 1);
    abort();
}

void proc_exit(int status)
{
    close_all_streams();
    close_held_files(); // removes an unfinished run's files first
    host_exit(status);
}
