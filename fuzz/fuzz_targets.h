// Fuzz harnesses shared by the libFuzzer targets and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// Any bytes as the configuration file.
void fuzz_config(const uint8_t *data, size_t size);

// A whole run: the first byte picks the switches, then NUL-ended texts for
// configuration lines 3 and 4, the two numbers of line 5 and the bracket
// lines, and the rest is the users file. Traps when a /S run leaves the
// users file with anything but the previous bytes or new level words.
void fuzz_run(const uint8_t *data, size_t size);
