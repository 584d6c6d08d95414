// Security level rules: kept levels, top uploaders, ratio brackets.
#include "levels/level_rules.h"

#include "config/config.h"
#include "reports/top_uploaders.h"

// Turns a level and the upload and download counts into a new level by three rules in order: a
// kept level stays, a top uploader gets the configured level, and otherwise the ratio picks a
// bracket. The configuration must be read first. The top-uploader rule reads the shared ranking,
// so its answer is final only once every record is ranked.
bool is_kept_level(int16_t level)
{
    if (level >= 99 || level == 0)
        return true;
    // Only 1 to 98 get here as an index; a negative level stops at the first test and is not kept.
    return level > 0 && protected_levels.is_protected[level];
}

bool is_top_uploader(int16_t uploads)
{
    const TopUploaderList &list = top_uploaders;
    // Equal uploads pass, so a user tied with the last entry gets the level even when not listed.
    return run_config.top_uploader_level != 0 && list.count > 0 && uploads >= list.entries[list.count - 1].uploads;
}

const RatioBracket *deciding_bracket(float ratio, bool &by_default)
{
    const RatioBracket *lowest = nullptr;
    for (const RatioBracket *b = ratio_brackets.head; b; b = b->next) {
        if (!b->complete)
            continue;
        if (b->threshold <= ratio) {
            by_default = false;
            return b;
        }
        // The walk runs backwards through the file, so this ends as its first complete bracket.
        lowest = b;
    }
    by_default = lowest != nullptr;
    return lowest;
}

float compute_ratio(int16_t uploads, int16_t downloads)
{
    float d = downloads == 0 ? 1.0f : float(downloads);
    float q = float(uploads) / d;
    if (q >= 1.0f)
        return q;
    float e = uploads == 0 ? 1.0f : float(uploads);
    // 4 uploads and 10 downloads give 0.4 above, so the result is -2.5; 0 and 5 give -5.
    return -float(downloads) / e;
}

int16_t bracket_level(int16_t level, int16_t uploads, int16_t downloads)
{
    if (!ratio_brackets.head)
        return level;
    bool by_default;
    const RatioBracket *bracket = deciding_bracket(compute_ratio(uploads, downloads), by_default);
    return bracket ? bracket->level : level;
}

int16_t new_security_level(int16_t level, int16_t uploads, int16_t downloads)
{
    if (is_kept_level(level))
        return level;
    if (is_top_uploader(uploads))
        return run_config.top_uploader_level;
    return bracket_level(level, uploads, downloads);
}
