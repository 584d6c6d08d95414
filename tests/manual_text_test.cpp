// The manuals as the Windows zip ships them, rendered as plain text with
// the build's own groff options: tables set by tbl, and lines that fit an
// 80-column console.
#include "support.h"

#include <cstdlib>
#include <sstream>

namespace {

std::string text_manual(const ScratchDir &dir, const char *page)
{
    std::string command = std::string("groff ") + KV_TEXT_MANUAL_OPTIONS + " " + KV_SOURCE_DIR + "/doc/" + page +
                          " >" + (dir / "page.txt") + " 2>/dev/null";
    EXPECT_EQ(system(command.c_str()), 0);
    return read_file(dir / "page.txt");
}

// A crontab entry cannot be continued on a second line: the one line
// that stays wider.
bool is_crontab_line(const std::string &line)
{
    return line.find("0 4 * * * cd /srv/bbs && {") != std::string::npos;
}

} // namespace

TEST(TextManual, LinesFitEightyColumns)
{
    if (system("command -v groff >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "groff is not installed";
    for (const char *page : {"kv.1", "kvcheck.1", "kvundo.1"}) {
        SCOPED_TRACE(page);
        ScratchDir dir;
        std::istringstream text(text_manual(dir, page));
        int lines = 0;
        for (std::string line; std::getline(text, line); lines++) {
            if (!is_crontab_line(line)) {
                EXPECT_LE(line.size(), 80u) << line;
            }
        }
        EXPECT_GT(lines, 100);
    }
}

TEST(TextManual, TheUsersFileTableIsSet)
{
    if (system("command -v groff >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "groff is not installed";
    ScratchDir dir;
    std::string text = text_manual(dir, "kv.1");
    EXPECT_EQ(text.find("l l l l."), std::string::npos);
    EXPECT_NE(text.find("Offset   Size   Type"), std::string::npos) << text.substr(0, 2000);
}
