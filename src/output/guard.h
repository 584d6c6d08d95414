// The guard table: the files and names no report may be written over,
// beside the files the run holds.
#pragma once

#include "platform/host.h"

// True when `name` leads where a name given to file_guard_name leads.
bool is_guarded_name(const char *name);

// True when `identity` is a file the run holds or one file_guard guards.
bool is_guarded_identity(const FileIdentity &identity);

// host_open_output and then emptied, refusing a file the run holds or
// guards, looked at by name first and then as opened.
FileHandle open_unguarded_output(const char *name);
