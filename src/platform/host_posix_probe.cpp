// What the POSIX host is like, and what it would allow, asked without
// changing anything: the error stream's line end and the queries kvcheck
// makes to foresee where a run would stop.
#include "platform/host.h"

const bool HOST_ERROR_STREAM_CRLF = false;   // the host's own text mode: LF
