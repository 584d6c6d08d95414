// The manual page renders cleanly, and its configuration example is the
// shipped example board's configuration file.
#include "support.h"

#include <cstdlib>
#include <dirent.h>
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
        size_t start = text.find("0 4 * * * cd /srv/bbs && {");
        return start == std::string::npos ? std::string("(none)") : text.substr(start, text.find('\n', start) - start);
    };
    std::string readme = cron_line(read_file(std::string(KV_SOURCE_DIR) + "/README.md"));
    EXPECT_EQ(readme, "0 4 * * * cd /srv/bbs && { date; /usr/libexec/kv/kv-nightly KV.CFG; echo \"kv-nightly: exit $?\"; } "
                      ">>kv.log 2>&1");
    EXPECT_EQ(cron_line(read_file(std::string(KV_SOURCE_DIR) + "/doc/kv.1")), readme);
    EXPECT_EQ(cron_line(read_file(std::string(KV_SOURCE_DIR) + "/doc/kvcheck.1")), readme);
}

namespace {

// The .cpp files under `dir`, kvcheck's own folder left out.
void sources_under(const std::string &dir, std::vector<std::string> &files)
{
    for (const std::string &name : files_in(dir)) {
        std::string path = dir + "/" + name;
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".cpp") == 0)
            files.push_back(path);
        else if (name != "check" && name.find('.') == std::string::npos)
            sources_under(path, files);
    }
}

// The messages kv can print, each as the fixed texts between its
// conversions: the formats given to err_fatal and err_message after their
// "%s: ", the reasons root's step-down gives, and texts that begin "KV: ".
std::set<std::vector<std::string>> kv_messages()
{
    std::vector<std::string> files;
    sources_under(std::string(KV_SOURCE_DIR) + "/src", files);
    std::regex call(R"re((err_fatal|err_message|refusal)\(\s*"((?:[^"\\]|\\.)*)")re");
    std::regex quoted(R"re("KV: ((?:[^"\\]|\\.)*)")re");
    std::regex conversion(R"(%-?[0-9]*l?[sdu]|\\n)");
    std::set<std::vector<std::string>> messages;
    auto add = [&](std::string format) {
        std::vector<std::string> texts;
        for (std::sregex_token_iterator t(format.begin(), format.end(), conversion, -1), end; t != end; ++t) {
            std::string text = *t;
            text.erase(0, text.find_first_not_of(' '));
            text.erase(text.find_last_not_of(' ') + 1);
            if (!text.empty())
                texts.push_back(text);
        }
        if (!texts.empty())
            messages.insert(texts);
    };
    for (const std::string &file : files) {
        std::string source = read_file(file);
        for (std::sregex_iterator m(source.begin(), source.end(), call), end; m != end; ++m) {
            std::string format = (*m)[2];
            if ((*m)[1] == "refusal")
                add(format);
            else if (format.compare(0, 4, "%s: ") == 0)
                add(format.substr(4));
        }
        for (std::sregex_iterator m(source.begin(), source.end(), quoted), end; m != end; ++m)
            add((*m)[1]);
    }
    return messages;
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

} // namespace

TEST(Manual, DiagnosticsListEveryMessageOfKv)
{
    std::vector<std::string> entries =
        diagnostics_entries(read_file(std::string(KV_SOURCE_DIR) + "/doc/kv.1"));
    std::set<std::vector<std::string>> messages = kv_messages();
    EXPECT_GT(messages.size(), 20u); // the collector finds kv's messages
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
        EXPECT_TRUE(listed) << "kv(1) DIAGNOSTICS has no entry for " << shown;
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
