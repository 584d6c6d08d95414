// Text that both reports share: the rule, and the box-drawing characters
// of their banners as single bytes of code page 437, in which both
// reports are written.
#pragma once

#include <cstdint>
#include <string>

// The rule of 76 underscores that both reports use.
extern const char *const RULE;

// The bytes `text` takes in a report on disk: each "\n" is CR LF there.
int64_t text_mode_size(const std::string &text);

// A banner written in UTF-8, in code page 437: ASCII as it stands and the
// ten box-drawing characters as their bytes. Any other character is a
// banner this conversion cannot show: it comes out as '?', which the
// banner tests catch.
std::string to_cp437(const char *utf8);
