// The box-drawing characters of the report banners and their single
// bytes in code page 437, in which both reports are written.
#pragma once

#include <cstddef>

// Converts a banner written in UTF-8 to code page 437 into `out`.
// Characters other than ASCII and the ten box-drawing ones are dropped.
void to_cp437(const char *utf8, char *out, size_t size);
