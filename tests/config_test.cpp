// The configuration reader: significant lines in text mode, field rules,
// protected levels, top uploader settings and ratio brackets.
#include "support.h"

#include "config/config.h"

#include <utility>

namespace {

// Writes small configuration files to scratch directories, runs the reader on them and compares
// the results with expected values. Most tests go through load, which clears old state, calls
// read_config and leaves the settings in the globals run_config, protected_levels and
// ratio_brackets; the helpers below turn those into plain vectors. read_config ends the process on
// a bad file, so failures are tested in a child process, while read_configuration returns its stop
// message along with a record of each line. One test calls read_config_line directly to check how
// bytes become lines. The tests share the globals, so none may rely on what an earlier one left
// there.
struct Bracket {
    float threshold;
    int level;
    bool complete;
};

// Reads the configuration file `path`, from a clean state.
std::string load_file(const std::string &path)
{
    // Resets the settings and the bracket list, but not protected_levels: the exact lists that
    // ProtectedLevelLines expects, one load after another, hold only while read_config sets the
    // levels afresh.
    run_config = RunConfig();
    // Moves the head on before deleting, so the list never points to a freed node. Pointers to
    // brackets kept from an earlier reading are invalid after this loop.
    while (RatioBracket *b = ratio_brackets.head) {
        ratio_brackets.head = b->next;
        delete b;
    }
    std::string users;
    read_config(path.c_str(), users);
    return users;
}

// Reads `text` as a configuration file, from a clean state.
std::string load(const std::string &text)
{
    // The directory can go when this returns, since the results are in the globals and in the
    // returned string.
    ScratchDir dir;
    write_file(dir / "KV.CFG", text);
    return load_file(dir / "KV.CFG");
}

// Copies the brackets in list order, head first. The reader puts the newest line at the head, so
// the expected lists run from the last bracket line of the file to the first.
std::vector<Bracket> brackets()
{
    std::vector<Bracket> list;
    for (const RatioBracket *b = ratio_brackets.head; b; b = b->next)
        list.push_back(Bracket{b->threshold, b->level, b->complete});
    return list;
}

// Ascending by construction, so expected lists must be written in ascending order as well.
std::vector<int> protected_list()
{
    std::vector<int> levels;
    for (int i = 0; i < 256; i++)
        if (protected_levels.is_protected[i])
            levels.push_back(i);
    return levels;
}

// Both ends are included; a `from` above `to` gives an empty list.
std::vector<int> range(int from, int to)
{
    std::vector<int> levels;
    for (int i = from; i <= to; i++)
        levels.push_back(i);
    return levels;
}

// Joins the parts as they stand, without sorting or removing duplicates, so callers pass them in
// ascending order to match protected_list.
std::vector<int> join(std::vector<std::vector<int>> parts)
{
    std::vector<int> all;
    for (auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The worked example, physical line by physical line.
std::vector<std::string> example_lines()
{
    return {"; KV settings for the main board",
            "C:\\BOARD\\CALLERS.DAT      ; users file",
            "",
            "C:\\BOARD\\CALLERS.LST",
            "10 90",
            "25, 30 45,300",
            "20 80 C:\\BOARD\\TOPTEN.TXT C:\\BOARD\\TOPNOTE.TXT",
            "; ratio brackets, lowest threshold first",
            "-10 5",
            "-2 15",
            "1 20",
            "2.5 30",
            "5 40"};
}

std::string crlf_file(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\r\n";
    return text;
}

// A file whose first four lines are fixed and whose fifth is `line5`.
std::string with_line5(const std::string &line5, const std::string &rest = "")
{
    return "USERS.DAT\r\nUSERS.LST\r\n-1 256\r\n-1\r\n" + line5 + "\r\n" + rest;
}

} // namespace

TEST(ReadConfig, WorkedExample)
{
    std::string users = load(crlf_file(example_lines()));
    EXPECT_EQ(users, "C:\\BOARD\\CALLERS.DAT");
    EXPECT_EQ(run_config.users_list_file_name, "C:\\BOARD\\CALLERS.LST");
    EXPECT_EQ(protected_list(), join({range(0, 10), {25, 30, 45}, range(90, 255)}));
    EXPECT_EQ(run_config.top_uploader_count, 20);
    EXPECT_EQ(run_config.top_uploader_level, 80);
    EXPECT_EQ(run_config.top_uploader_file_name, "C:\\BOARD\\TOPTEN.TXT");
    EXPECT_EQ(run_config.trailer_file_name, "C:\\BOARD\\TOPNOTE.TXT");
    // The file gives these lowest first, the list last line first. The thresholds are exact in
    // binary, so plain equality is enough for them.
    std::vector<std::pair<float, int>> expected = {{5.0f, 40}, {2.5f, 30}, {1.0f, 20}, {-2.0f, 15}, {-10.0f, 5}};
    auto list = brackets();
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); i++) {
        EXPECT_EQ(list[i].threshold, expected[i].first);
        EXPECT_EQ(list[i].level, expected[i].second);
        EXPECT_TRUE(list[i].complete);
    }
}

TEST(ReadConfig, WorkedExampleVariations)
{
    auto lines = example_lines();
    // A count of 150 is cut to 100, and with no second name on the line the trailer file name
    // stays empty.
    lines[6] = "150 0 C:\\BOARD\\TOPTEN.TXT";
    load(crlf_file(lines));
    EXPECT_EQ(run_config.top_uploader_count, 100);
    EXPECT_EQ(run_config.top_uploader_level, 0);
    EXPECT_EQ(run_config.trailer_file_name, "");

    std::string text = crlf_file(example_lines());
    // The last bracket line without its line end (as Notepad saves it) is
    // read all the same.
    load(text.substr(0, text.size() - 2));
    ASSERT_EQ(brackets().size(), 5u);
    EXPECT_EQ(brackets()[0].threshold, 5.0f);
    EXPECT_EQ(brackets()[0].level, 40);
    // So is a line 5 that ends the file, and text before a Ctrl-Z.
    load(with_line5("20 80 TOP.TXT").substr(0, with_line5("20 80 TOP.TXT").size() - 2));
    EXPECT_EQ(run_config.top_uploader_file_name, "TOP.TXT");
    EXPECT_TRUE(brackets().empty());
    // The literal is split because a \x escape takes in every hex digit that follows: "\x1a7"
    // would be one escape instead of Ctrl-Z and a 7.
    load(text.substr(0, text.size() - 2) + "\x1a" "7 50\r\n");
    ASSERT_EQ(brackets().size(), 5u);
    EXPECT_EQ(brackets()[0].level, 40);

    lines = example_lines();
    lines[5] = "   ; none";
    load(crlf_file(lines));
    EXPECT_EQ(protected_list(), join({range(0, 10), range(90, 255)}));
}

TEST(ReadConfigDeath, Failures)
{
    struct Case {
        const char *what;
        std::string text;
        const char *message;
    };
    auto lines = example_lines();
    auto short_line5 = lines;
    short_line5[6] = "20 80";
    auto skipped_line4 = lines;
    skipped_line4[5] = "; none";
    std::string text = crlf_file(example_lines());
    const char *not_enough = "^KV: Configuration file doesn't have enough data lines\n$";
    std::vector<Case> cases = {
        {"line 5 without a file name", crlf_file(short_line5), not_enough},
        {"a skipped line 4 moves line 5 onto a bracket", crlf_file(skipped_line4), not_enough},
        {"a non-number level", with_line5("20 x C:\\TOP.TXT C:\\NOTE.TXT"), not_enough},
        {"an empty file", "", not_enough},
        {"four lines only", "A\r\nB\r\n1 2\r\n3\r\n", not_enough},
        {"line 5 after a Ctrl-Z", "A\r\nB\r\n1 2\r\n3\r\n\x1a" "20 80 T.TXT\r\n", not_enough},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The scratch folder is made here, not in the child that dies: the
        // child ends before any destructor could remove it.
        ScratchDir dir;
        write_file(dir / "KV.CFG", c.text);
        // The reader runs in a child process, so its exit doesn't end the tests and what it does
        // to the globals doesn't reach them. The pattern is anchored at both ends: the message
        // must be all that the child writes to its error stream.
        EXPECT_EXIT(load_file(dir / "KV.CFG"), ::testing::ExitedWithCode(1), c.message);
    }
    EXPECT_EXIT(
        {
            std::string users;
            read_config("no-such-dir/KV.CFG", users);
        },
        ::testing::ExitedWithCode(1), "^KV: can't open no-such-dir/KV.CFG\n$");
}

TEST(ReadConfigLine, TextModeAndTrimming)
{
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> lines;
    };
    std::string long_line(100, 'x');
    // In the comment case the first 79-byte piece is "a ;" and 76 of the 90 c's, cut to "a "; the
    // other 14 c's and " tail" arrive as a new piece with no semicolon, so they count as data.
    // After a line of exactly 79 characters only the line end is left, an empty piece that is
    // skipped. Trimming takes control and 0x80-0xFF bytes off the end but stops at a space, which
    // is why "caf\x82 " keeps its last letter.
    std::vector<Case> cases = {
        {"CR LF and lone LF end lines", "one\r\ntwo\nthree\r\n", {"one", "two", "three"}},
        {"a lone CR is an ordinary byte", "a\rb\r\n", {"a\rb"}},
        {"a trailing lone CR is trimmed", "ab\r\r\n", {"ab"}},
        {"Ctrl-Z ends the text", "one\r\n\x1atwo\r\n", {"one"}},
        {"text before Ctrl-Z is a last line without end", "one\r\ntwo\x1a\r\n", {"one", "two"}},
        {"a last line without line end is read", "one\r\ntwo", {"one", "two"}},
        {"a last line of spaces and a comment without line end", "one\r\n  ;c", {"one", "  "}},
        {"a long line comes in 79-byte pieces", long_line + "\r\n", {long_line.substr(0, 79), long_line.substr(79)}},
        {"a comment reaches only to the end of its piece",
         "a ;" + std::string(90, 'c') + " tail\r\n",
         {"a ", std::string(90 - 76, 'c') + " tail"}},
        {"controls, 0x80-0xFF bytes and comments are skipped",
         "\t\x01\r\n\xcd\xcd\xcd\r\n;comment\r\n\r\nx\r\n",
         {"x"}},
        {"trailing spaces stay", "  \r\nx  ;c\r\n", {"  ", "x  "}},
        {"the first of two semicolons cuts the line", "USERS.DAT ; users ; file\r\n;;\r\n", {"USERS.DAT "}},
        {"a name loses final CP437 letters", "caf\x82\r\ncaf\x82 \r\n", {"caf", "caf\x82 "}},
        {"a line of exactly 79 characters", std::string(79, 'y') + "\r\nz\r\n", {std::string(79, 'y'), "z"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "t.cfg", c.text);
        TextStream *file = text_open_read((dir / "t.cfg").c_str(), FOLLOW_ANY_LINK);
        ASSERT_NE(file, nullptr);
        char line[CONFIG_LINE_SIZE];
        std::vector<std::string> got;
        // Each result is copied into a string before the next call reuses the buffer. A null
        // result ends the loop.
        while (const char *text = read_config_line(line, file))
            got.push_back(text);
        text_close(file);
        EXPECT_EQ(got, c.lines);
    }
}

TEST(ReadConfig, ProtectedLevelLines)
{
    struct Case {
        const char *line3;
        const char *line4;
        std::vector<int> levels;
    };
    std::vector<Case> cases = {
        {"0 256", "-1", {0}},
        {"-1 256", "-1", {}},
        {"255 0", "-1", range(0, 255)},
        {"300 300", "-1", range(0, 255)},
        {"70000 256", "-1", range(0, 255)},      // saturates to 32767
        {"5", "-1", range(0, 5)},                // missing high bound
        {"  ", "-1", {}},                        // both bounds missing
        {"-1 250", "7x, -3 , 256,12", join({{7, 12}, range(250, 255)})},
        {"-1 256", "65543 40", {40}},            // out of 16 bits: ignored, not wrapped to 7
        {"-1 256", "abc +9\t,,3", {0, 3, 9}},    // a token without digits counts as 0
        {"-1 256", "25\t45", {25, 45}},          // a tab between levels
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.line3) + " / " + c.line4);
        load(std::string("U\r\nL\r\n") + c.line3 + "\r\n" + c.line4 + "\r\n5 0 T.TXT\r\n");
        EXPECT_EQ(protected_list(), c.levels);
    }
}

TEST(ReadConfig, TopUploaderLine)
{
    struct Case {
        const char *line5;
        int count;
        int level;
        const char *top;
        const char *trailer;
    };
    // The count has an upper limit of 100 but no lower one, so 0 and -4 are kept. Numbers saturate
    // at 16 bits before that: -70000 becomes -32768, and 70000 becomes 32767 and then 100. Text
    // after the second name is ignored.
    std::vector<Case> cases = {
        {"20 80 C:\\TOP.TXT", 20, 80, "C:\\TOP.TXT", ""},
        {"101 1 T N", 100, 1, "T", "N"},
        {"70000 -70000 T", 100, -32768, "T", ""},
        {"0 5 T", 0, 5, "T", ""},
        {"-4 5 T", -4, 5, "T", ""},
        {"\t+3\t-7\tT\tN  extra", 3, -7, "T", "N"},
        {"3 7T N", 3, 7, "T", "N"}, // the name starts where the digits stop
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line5);
        load(with_line5(c.line5));
        EXPECT_EQ(run_config.top_uploader_count, c.count);
        EXPECT_EQ(run_config.top_uploader_level, c.level);
        EXPECT_EQ(run_config.top_uploader_file_name, c.top);
        EXPECT_EQ(run_config.trailer_file_name, c.trailer);
    }
}

TEST(ReadConfig, BracketLines)
{
    struct Case {
        const char *line;
        Bracket bracket;
    };
    std::vector<Case> cases = {
        {"1 20 gold members", {1.0f, 20, true}},
        {"1.3333334 7", {1.3333334f, 7, true}},
        {"-.5 3", {-0.5f, 3, true}},
        {"2. 3", {2.0f, 3, true}},
        {"1e1 4", {10.0f, 4, true}},
        {"1E+1 4", {10.0f, 4, true}},
        {"1e1x 4", {10.0f, 0, false}}, // the x ends the line's fields
        {"3e 4", {3.0f, 4, false}},   // "e" is no exponent and no level
        {"   ", {0.0f, 0, false}},    // a line of spaces adds an incomplete bracket
        {"2.5", {2.5f, 0, false}},
        {". 5", {0.0f, 0, false}},
        {"1 99999", {1.0f, 32767, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        load(with_line5("5 0 T", std::string(c.line) + "\r\n"));
        auto list = brackets();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].complete, c.bracket.complete);
        // For an incomplete bracket only the flag is compared, so the numbers in its table row are
        // not checked.
        if (c.bracket.complete) {
            EXPECT_EQ(list[0].threshold, c.bracket.threshold);
            EXPECT_EQ(list[0].level, c.bracket.level);
        }
    }
    load(with_line5("5 0 T"));
    EXPECT_TRUE(brackets().empty());
}

TEST(ReadConfig, LongNamesAreKeptWhole)
{
    std::string name(70, 'N');
    EXPECT_EQ(load(name + "\r\n" + name + "L\r\n1 2\r\n3\r\n5 0 " + name.substr(30) + "T " + name.substr(40) +
                   "R\r\n"),
              name);
    EXPECT_EQ(run_config.users_list_file_name, name + "L");
    EXPECT_EQ(run_config.top_uploader_file_name, name.substr(30) + "T");
    EXPECT_EQ(run_config.trailer_file_name, name.substr(40) + "R");
}

TEST(ReadConfiguration, EachLineWithItsPhysicalNumberAndBracket)
{
    ScratchDir dir;
    std::string text = crlf_file(example_lines());
    write_file(dir / "KV.CFG", text + "; " + std::string(90, 'c') + "\r\n");
    ConfigReading reading = read_configuration((dir / "KV.CFG").c_str());
    ASSERT_EQ(reading.stop_message, "");
    std::vector<int> numbers;
    for (const ConfigLine &line : reading.lines)
        numbers.push_back(line.number);
    EXPECT_EQ(numbers, (std::vector<int>{2, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(reading.lines[0].written, "C:\\BOARD\\CALLERS.DAT      ; users file");
    // Only the comment is cut off here; the spaces before it stay in `data`, although the users
    // file name itself is read without them.
    EXPECT_EQ(reading.lines[0].data, "C:\\BOARD\\CALLERS.DAT      ");
    EXPECT_EQ(reading.lines[4].bracket, nullptr);
    // The rest of the long comment line is a bracket line of its own.
    const ConfigLine &rest = reading.lines.back();
    EXPECT_TRUE(rest.continues_line);
    EXPECT_EQ(rest.data, std::string(13, 'c'));
    ASSERT_NE(rest.bracket, nullptr);
    // The line points to the very node in the global list, not to a copy, so it is valid only as
    // long as that list is.
    EXPECT_EQ(rest.bracket, ratio_brackets.head);
    EXPECT_EQ(ratio_brackets.head->line, 14);
    EXPECT_EQ(reading.lines[5].bracket->line, 9);
}

TEST(ReadConfiguration, ByteOrderMarksAndUtf16)
{
    struct Case {
        const char *what;
        std::string text;
        std::string users;        // the users file name read, or the stop message
        bool mark_skipped;
        bool utf16;
    };
    std::string sound = with_line5("20 80 TOP.TXT");
    // Follows each ASCII character with a zero byte, which is its UTF-16 little-endian form
    // without a mark.
    std::string utf16;
    for (char c : sound)
        utf16 += std::string(1, c) + '\0';
    // If the three bytes of the mark counted toward the piece, the name of 79 u's would be cut
    // after 76. The skipped flag is for the UTF-8 mark at the very start only: the UTF-16 file
    // with a mark of its own leaves it false and is reported through looks_utf16, alongside the
    // usual stop message.
    std::vector<Case> cases = {
        {"a UTF-8 mark at the start is skipped", "\xef\xbb\xbf" + sound, "USERS.DAT", true, false},
        {"the mark does not count toward the 79 characters",
         "\xef\xbb\xbf" + std::string(79, 'u') + "\r\n" + sound.substr(sound.find('\n') + 1), std::string(79, 'u'), true,
         false},
        {"the same bytes elsewhere are text", "\r\n\xef\xbb\xbfUSERS.DAT x" + sound.substr(sound.find('\n')),
         "\xef\xbb\xbfUSERS.DAT", false, false},
        {"UTF-16, little-endian with its mark", "\xff\xfe" + utf16, "KV: Configuration file doesn't have enough data lines\n",
         false, true},
        {"UTF-16 without a mark", utf16, "KV: Configuration file doesn't have enough data lines\n", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", c.text);
        ConfigReading reading = read_configuration((dir / "KV.CFG").c_str());
        EXPECT_EQ(reading.stop_message.empty() ? reading.users_file_name : reading.stop_message, c.users);
        EXPECT_EQ(reading.byte_order_mark, c.mark_skipped);
        EXPECT_EQ(reading.looks_utf16, c.utf16);
    }
}
