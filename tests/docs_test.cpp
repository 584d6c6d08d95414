// The manual page renders cleanly, and its configuration example is the
// shipped example board's configuration file.
#include "support.h"

#include <cstdlib>

TEST(Manual, RendersWithoutWarnings)
{
    if (system("command -v groff >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "groff is not installed";
    for (const char *page : {"kv.1", "kvcheck.1", "kvundo.1"}) {
        SCOPED_TRACE(page);
        ScratchDir dir;
        std::string command = "groff -man -ww -z " + std::string(KV_SOURCE_DIR) + "/doc/" + page + " 2>" + (dir / "warnings");
        EXPECT_EQ(system(command.c_str()), 0);
        EXPECT_EQ(read_file(dir / "warnings"), "");
    }
}

TEST(Manual, ManShowsItWithoutWarnings)
{
    if (system("command -v man >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "man is not installed";
    for (const char *page : {"kv.1", "kvcheck.1", "kvundo.1"}) {
        SCOPED_TRACE(page);
        ScratchDir dir;
        std::string command = "MANWIDTH=80 man --warnings -l " + std::string(KV_SOURCE_DIR) + "/doc/" + page + " >" +
                              (dir / "page") + " 2>" + (dir / "warnings");
        EXPECT_EQ(system(command.c_str()), 0);
        EXPECT_EQ(read_file(dir / "warnings"), "");
        EXPECT_NE(read_file(dir / "page").find("EXIT STATUS"), std::string::npos);
    }
}

TEST(Manual, ExampleIsTheShippedConfiguration)
{
    std::string page = read_file(std::string(KV_SOURCE_DIR) + "/doc/kv.1");
    size_t start = page.find(".nf\n; Names are relative");
    ASSERT_NE(start, std::string::npos);
    start += 4;
    std::string example = page.substr(start, page.find(".fi\n", start) - start);
    for (size_t at; (at = example.find("\\-")) != std::string::npos;)
        example.erase(at, 1);
    EXPECT_TRUE(same_bytes(dos(example), read_file(std::string(KV_SOURCE_DIR) + "/example/KV.CFG")));
}

TEST(Manual, CronRecipeIsTheReadmes)
{
    // The nightly crontab line, word for word the same in kv(1) and the README.
    auto cron_line = [](std::string text) {
        for (size_t at; (at = text.find("\\-")) != std::string::npos;)
            text.erase(at, 1);
        size_t start = text.find("0 4 * * * cd /srv/bbs && {");
        return start == std::string::npos ? std::string("(none)") : text.substr(start, text.find('\n', start) - start);
    };
    std::string readme = cron_line(read_file(std::string(KV_SOURCE_DIR) + "/README.md"));
    EXPECT_EQ(readme, "0 4 * * * cd /srv/bbs && { date; kv KV.CFG /T /S /U; echo \"kv: exit $?\"; } >>kv.log 2>&1");
    EXPECT_EQ(cron_line(read_file(std::string(KV_SOURCE_DIR) + "/doc/kv.1")), readme);
}
