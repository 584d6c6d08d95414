// The rules that give a user a new security level from the user's level,
// uploads and downloads and the run's settings.
#pragma once

#include <cstdint>

// Uploads per download when at least 1, else minus downloads per upload;
// in single precision.
float compute_ratio(int16_t uploads, int16_t downloads);

// The new level by the first rule that applies: kept levels, the
// top-uploader level, then the ratio brackets.
int16_t new_security_level(int16_t level, int16_t uploads, int16_t downloads);
