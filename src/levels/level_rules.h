// The rules that give a user a new security level from the user's level,
// uploads and downloads and the run's settings.
#pragma once

#include "config/config.h"

#include <cstdint>

// Uploads per download when at least 1, else minus downloads per upload;
// in single precision.
float compute_ratio(int16_t uploads, int16_t downloads);

// The new level by the first rule that applies: kept levels, the
// top-uploader level, then the ratio brackets.
int16_t new_security_level(int16_t level, int16_t uploads, int16_t downloads);

// The rules one by one, as new_security_level applies them.
bool is_kept_level(int16_t level);       // 0, 99 or more, or protected
bool is_top_uploader(int16_t uploads);   // the top-uploader rule applies
// The level the ratio brackets give a level that is not kept (`level`
// itself when no bracket is complete).
int16_t bracket_level(int16_t level, int16_t uploads, int16_t downloads);
// The complete bracket that gives a user of `ratio` its level: the first
// from the head whose threshold the ratio reaches or, with `by_default`
// set, the last one; nullptr when no bracket is complete.
const RatioBracket *deciding_bracket(float ratio, bool &by_default);
