// What the Windows host's files share beneath host.h: names handed to the
// system in their wide form (host_windows.cpp). Only host_windows*.cpp
// include it.
#pragma once

#include "platform/host.h"

#include <string>

// The wide form of a name, which every call of the system by name is
// given: from UTF-8 when the configuration is UTF-8, else from the ANSI
// code page. A name that is no UTF-8 at all is taken in the ANSI code
// page even then: it came from the command line, which the system hands
// over in that code page.
std::wstring wide_name(const char *name);

// A name the system gave in wide form, in the encoding of wide_name.
std::string narrow_name(const wchar_t *name);
