// The security level rules: ratios, kept levels, top uploaders, brackets.
#include "support.h"

#include "config/config.h"
#include "levels/level_rules.h"
#include "reports/top_uploaders.h"

#include <cmath>
#include <cstring>

namespace {

// Brackets given in configuration file order, linked as the reader links them.
struct Settings {
    std::vector<int> protected_levels_set;
    int top_level;
    // Also the one-based position of the entry that apply fills. At 0 no entry is written and what
    // an earlier call stored stays.
    int top_count;
    int last_top_uploads;
    std::vector<RatioBracket> file_order;
};

// Outlives apply because ratio_brackets.head and the next pointers point into it. A local vector
// would leave them dangling.
std::vector<RatioBracket> storage;

void apply(const Settings &s)
{
    memset(protected_levels.is_protected, 0, sizeof protected_levels.is_protected);
    for (int level : s.protected_levels_set)
        protected_levels.is_protected[level] = 1;
    run_config.top_uploader_level = int16_t(s.top_level);
    top_uploaders.count = int16_t(s.top_count);
    if (s.top_count > 0)
        top_uploaders.entries[s.top_count - 1].uploads = int16_t(s.last_top_uploads);
    // Copied before linking, since the assignment can move the elements and so invalidate pointers
    // to them.
    storage = s.file_order;
    ratio_brackets.head = nullptr;
    // Each bracket goes in front of the earlier ones, so the list runs from last to first: the
    // worked example becomes 40, 30, 20, 10.
    for (RatioBracket &b : storage) {
        b.next = ratio_brackets.head;
        ratio_brackets.head = &b;
    }
}

RatioBracket bracket(float threshold, int level, bool complete = true)
{
    return RatioBracket{int16_t(level), threshold, complete, 0, nullptr};
}

Settings worked_example()
{
    return Settings{{0, 1, 2, 3, 4, 5, 50}, 60, 10, 25,
                    {bracket(-5.0f, 10), bracket(-2.0f, 20), bracket(1.0f, 30), bracket(3.0f, 40)}};
}

struct LevelCase {
    int level, uploads, downloads, expected;
};

void expect_levels(const Settings &settings, const std::vector<LevelCase> &cases)
{
    // The rules read globals, so the settings must be in place before the first case; they remain
    // until the next apply.
    apply(settings);
    for (const LevelCase &c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " uploads " + std::to_string(c.uploads) + " downloads " +
                     std::to_string(c.downloads));
        EXPECT_EQ(new_security_level(int16_t(c.level), int16_t(c.uploads), int16_t(c.downloads)), c.expected);
    }
}

} // namespace

TEST(Levels, Ratios)
{
    struct Case {
        int uploads, downloads;
        float ratio;
    };
    // With fewer uploads than downloads the ratio is negated and turned over: 2 and 3 give -(3/2)
    // = -1.5. A zero divisor counts as 1, so 0 and 7 give -7. The last case is -(-1/10) = 0.1.
    std::vector<Case> cases = {
        {10, 5, 2.0f}, {5, 5, 1.0f}, {3, 2, 1.5f},   {7, 0, 7.0f},          {1, 0, 1.0f},  {2, 3, -1.5f},
        {5, 10, -2.0f}, {30, 100, float(-100.0 / 30.0)}, {0, 7, -7.0f}, {0, 1, -1.0f}, {0, 0, 0.0f}, {10, -1, 0.1f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.uploads) + "/" + std::to_string(c.downloads));
        EXPECT_EQ(compute_ratio(int16_t(c.uploads), int16_t(c.downloads)), c.ratio);
    }
    EXPECT_TRUE(std::signbit(compute_ratio(0, 0))); // a negative zero, equal to 0
    EXPECT_EQ(compute_ratio(4, 3), 1.3333334f);       // rounded to single precision
}

TEST(Levels, WorkedExample)
{
    // Kept levels come first: 50 stays despite 30 uploads. Then 25 uploads, equal to the last top
    // entry, give 60, while 24 and 6 have ratio 4 and reach the bracket at 3. A ratio of exactly
    // -2 meets its bracket; -10 lies below them all and gets the lowest one's level, 10.
    expect_levels(worked_example(), {
                                        {0, 40, 1, 0},    {150, 0, 100, 150}, {99, 3, 0, 99},  {50, 30, 0, 50},
                                        {4, 0, 9, 4},     {20, 30, 100, 60},  {20, 25, 0, 60}, {20, 24, 6, 40},
                                        {6, 7, 0, 40},    {98, 3, 3, 30},     {20, 3, 2, 30},  {20, 2, 3, 20},
                                        {20, 0, 0, 20},   {20, 0, 2, 20},     {20, 0, 5, 10},  {35, 1, 10, 10},
                                        {32767, 0, 9, 32767},
                                    });
}

TEST(Levels, VariationsOfTheWorkedExample)
{
    Settings no_top = worked_example();
    no_top.top_level = 0;
    expect_levels(no_top, {{20, 30, 100, 10}});

    Settings empty_ranking = worked_example();
    empty_ranking.top_count = 0; // as with a top uploader count of 0
    // The last entry still holds 25 uploads from the call before and the top level is still 60, so
    // the count alone must rule out 60.
    expect_levels(empty_ranking, {{20, 30, 100, 10}});

    Settings no_brackets = worked_example();
    no_brackets.file_order.clear();
    expect_levels(no_brackets, {{20, 24, 6, 20}, {20, 30, 0, 60}});

    Settings single{{}, 0, 0, 0, {bracket(100.0f, 7)}};
    expect_levels(single, {{20, 0, 0, 7}, {20, 500, 1, 7}, {-5, 500, 1, 7}});

    Settings same_threshold{{}, 0, 0, 0, {bracket(1.0f, 11), bracket(1.0f, 22)}};
    // On equal thresholds the bracket later in the file wins.
    expect_levels(same_threshold, {{20, 5, 5, 22}});

    Settings single_precision{{}, 0, 0, 0, {bracket(0.0f, 1), bracket(1.3333334f, 2)}};
    // In double precision 4/3 would fall just below the threshold and give 1.
    expect_levels(single_precision, {{20, 4, 3, 2}, {20, 0, 0, 1}});

    // Given levels are stored as they are, even 0, 99 or more, negative.
    Settings odd_levels{{}, 0, 0, 0, {bracket(-100.0f, 0), bracket(0.0f, 300), bracket(5.0f, -2)}};
    expect_levels(odd_levels, {{20, 0, 0, 300}, {20, 10, 1, -2}, {20, 0, 200, 0}});
}

TEST(Levels, NegativeStoredLevelsAreNotProtected)
{
    Settings s{{0, 255}, 0, 0, 0, {bracket(0.0f, 30)}};
    // Cut to a byte, -1 would become 255 and -32768 would become 0, both marked as protected here.
    expect_levels(s, {{-1, 0, 0, 30}, {-32768, 0, 0, 30}, {255, 0, 0, 255}});
}

TEST(Levels, IncompleteBracketsArePassedOver)
{
    Settings trailing_spaces{{}, 0, 0, 0, {bracket(-5.0f, 10), bracket(1.0f, 30), bracket(0.0f, 0, false)}};
    // Ratio 0 equals the incomplete bracket's threshold, yet the level comes from the one at -5.
    expect_levels(trailing_spaces, {{20, 5, 1, 30}, {20, 0, 0, 10}, {20, 0, 50, 10}});

    Settings none_complete{{}, 0, 0, 0, {bracket(0.0f, 0, false), bracket(2.0f, 0, false)}};
    // Without a complete bracket the user's level stays.
    expect_levels(none_complete, {{20, 5, 1, 20}, {20, 0, 50, 20}});

    Settings lowest_incomplete{{}, 0, 0, 0, {bracket(-50.0f, 9, false), bracket(-5.0f, 10), bracket(1.0f, 30)}};
    expect_levels(lowest_incomplete, {{20, 0, 50, 10}});
}
