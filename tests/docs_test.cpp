// The manual page renders cleanly, and its configuration example is the
// shipped example board's configuration file.
#include "support.h"

#include "output/say.h"

#include <cstdlib>
#include <regex>
#include <set>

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
    for (size_t at; (at = example.find("\\e")) != std::string::npos;)
        example.replace(at, 2, "\\");
    EXPECT_TRUE(same_bytes(dos(example), read_file(std::string(KV_SOURCE_DIR) + "/example/KV.CFG")));
}

TEST(Manual, CronRecipeIsTheReadmes)
{
    // The nightly crontab line, word for word the same in kv(1), kvcheck(1)
    // and the README: the script the systemd unit runs.
    auto cron_line = [](std::string text) {
        for (size_t at; (at = text.find("\\-")) != std::string::npos;)
            text.erase(at, 1);
        size_t start = text.find("0 4 * * * cd /srv/bbs && ");
        return start == std::string::npos ? std::string("(none)") : text.substr(start, text.find('\n', start) - start);
    };
    std::string readme = cron_line(read_file(std::string(KV_SOURCE_DIR) + "/README.md"));
    EXPECT_EQ(readme, "0 4 * * * cd /srv/bbs && /usr/libexec/kv/kv-nightly --log kv.log KV.CFG");
    EXPECT_EQ(cron_line(read_file(std::string(KV_SOURCE_DIR) + "/doc/kv.1")), readme);
    EXPECT_EQ(cron_line(read_file(std::string(KV_SOURCE_DIR) + "/doc/kvcheck.1")), readme);
}

namespace {

// The messages kv can print, from its one table, each as the fixed texts
// between its conversions and without the "KV: " they begin with.
// True for a message of kvundo's, false for one of kv's.
bool said_by_kvundo(const std::string &format)
{
    return format.compare(0, 8, "kvundo: ") == 0;
}

std::set<std::vector<std::string>> kv_messages(bool of_kvundo)
{
    std::regex conversion(R"(%-?[0-9]*l?[sd]|\n)");
    std::set<std::vector<std::string>> messages;
    for (const char *message : KV_MESSAGES) {
        std::string format = message;
        if (said_by_kvundo(format) != of_kvundo)
            continue;
        if (format.compare(0, 4, "KV: ") == 0)
            format.erase(0, 4);
        std::vector<std::string> texts;
        for (std::sregex_token_iterator t(format.begin(), format.end(), conversion, -1), end; t != end; ++t) {
            std::string text = *t;
            text.erase(0, text.find_first_not_of(' '));
            text.erase(text.find_last_not_of(' ') + 1);
            if (!text.empty())
                texts.push_back(text);
        }
        messages.insert(texts);
    }
    return messages;
}

// The texts kv writes to its error stream, as the sources spell them.
std::string kv_sources()
{
    std::string all;
    std::vector<std::string> dirs = {"src"};
    while (!dirs.empty()) {
        std::string dir = dirs.back();
        dirs.pop_back();
        for (const std::string &name : files_in(std::string(KV_SOURCE_DIR) + "/" + dir)) {
            std::string path = dir + "/" + name;
            if (name.find('.') == std::string::npos)
                dirs.push_back(path);
            else if (path != "src/messages/messages.cpp")
                all += read_file(std::string(KV_SOURCE_DIR) + "/" + path);
        }
    }
    return all;
}

// The entries of a manual page's DIAGNOSTICS: its lines in bold or
// italics, without the macros, the quotes and the escapes of a hyphen.
std::vector<std::string> diagnostics_entries(const std::string &page)
{
    size_t start = page.find(".SH DIAGNOSTICS\n");
    size_t end = page.find("\n.SH ", start + 1);
    std::vector<std::string> entries;
    std::regex font(R"(^\.(B|I|BI|IB|BR|RB) )");
    size_t at = start;
    while (at < end) {
        size_t line_end = page.find('\n', at + 1);
        std::string line = page.substr(at + 1, line_end - at - 1);
        at = line_end;
        if (!std::regex_search(line, font))
            continue;
        line = std::regex_replace(line, font, "");
        line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
        line = std::regex_replace(line, std::regex(R"(\\\(dq|")"), "");
        entries.push_back(line);
    }
    return entries;
}

// Each message has an entry in the page's DIAGNOSTICS that holds all
// its fixed texts.
void expect_listed(const std::set<std::vector<std::string>> &messages, const char *page)
{
    std::vector<std::string> entries = diagnostics_entries(read_file(std::string(KV_SOURCE_DIR) + "/doc/" + page));
    for (const std::vector<std::string> &texts : messages) {
        std::string shown;
        for (const std::string &text : texts)
            shown += "[" + text + "]";
        bool listed = false;
        for (const std::string &entry : entries) {
            bool all = true;
            for (const std::string &text : texts)
                all = all && entry.find(text) != std::string::npos;
            listed = listed || all;
        }
        EXPECT_TRUE(listed) << page << " DIAGNOSTICS has no entry for " << shown;
    }
}

} // namespace

TEST(Manual, DiagnosticsListEveryMessageOfKvAndKvundo)
{
    std::set<std::vector<std::string>> of_kv = kv_messages(false);
    std::set<std::vector<std::string>> of_kvundo = kv_messages(true);
    EXPECT_EQ(of_kv.size() + of_kvundo.size(), size_t(MSG_COUNT)); // no two alike
    expect_listed(of_kv, "kv.1");
    expect_listed(of_kvundo, "kvundo.1");
}

TEST(Manual, KvMessagesAreWrittenOnlyInTheirTable)
{
    // No source but the table spells a message of kv's or kvundo's: kv,
    // kvundo and kvcheck take them from it. A message is known by its
    // text before its first conversion, or when that is short by its
    // longest conversion with the text that follows it.
    std::string sources = kv_sources();
    for (const char *message : KV_MESSAGES) {
        std::string text = message;
        std::string fixed = text.substr(0, text.find('%'));
        if (fixed.size() < 12)
            for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
                std::string piece = text.substr(at, text.find('%', at + 1) - at);
                if (piece.size() > fixed.size())
                    fixed = piece;
            }
        while (!fixed.empty() && fixed.back() == '\n')
            fixed.pop_back();
        if (fixed.size() >= 12) {
            EXPECT_EQ(sources.find(fixed), std::string::npos) << "\"" << fixed << "\" is written outside the table";
        }
    }
}

TEST(Manual, KvcheckShowsItsUsageError)
{
    // What kvcheck prints for an unknown option, as kvcheck(1) shows it.
    ScratchDir dir;
    KvResult r = run_kvcheck(dir.path, {"--bogus"});
    EXPECT_EQ(r.status, 64);
    std::string page = read_file(std::string(KV_SOURCE_DIR) + "/doc/kvcheck.1");
    for (size_t at; (at = page.find("\\-")) != std::string::npos;)
        page.erase(at, 1);
    EXPECT_NE(page.find(".nf\n" + r.error_stream + ".fi\n"), std::string::npos) << r.error_stream;
}
