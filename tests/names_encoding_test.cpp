// The encoding of the configuration's names: UTF-8 when the file starts
// with a byte-order mark or its text is UTF-8 with a character beyond
// ASCII, the host's own otherwise; kvcheck's quotes keep characters whole.
#include "support.h"

#include "config/config.h"

namespace {

std::string sound_text()
{
    return dos("USERS.DAT\nUSERS.LST\n10 90\n-1\n5 60 TOPTEN.TXT\n1 30\n");
}

std::string example_users()
{
    return read_file(std::string(KV_SOURCE_DIR) + "/example/USERS.DAT");
}

} // namespace

TEST(NamesEncoding, DecidedOnTheWholeTextAsRead)
{
    struct Case {
        const char *what;
        std::string text;
        bool utf8;
    };
    std::string sound = sound_text();
    std::string rest = sound.substr(sound.find('\n') + 1);
    std::vector<Case> cases = {
        {"plain ASCII", sound, false},
        {"a byte-order mark", "\xef\xbb\xbf" + sound, true},
        {"a UTF-8 name, no mark", "B\xc3\xb6" "ard\\USERS.DAT\r\n" + rest, true},
        {"UTF-8 in a comment alone", "; Tr\xc3\xa4ger\r\n" + sound, true},
        {"a character of four bytes", "; \xf0\x9f\x93\x9e\r\n" + sound, true},
        {"a rule in code page 437", "; \xc9\xcd\xcd\xbb\r\n" + sound, false},
        {"a UTF-8 name beside a code page 437 byte", "B\xc3\xb6" "ard\\USERS.DAT\r\n; \x82\r\n" + rest, false},
        {"an overlong form", "; \xc0\xaf\r\n" + sound, false},
        {"a surrogate", "; \xed\xa0\x80\r\n" + sound, false},
        {"a byte past U+10FFFF", "; \xf4\x90\x80\x80\r\n" + sound, false},
        {"a character cut by the 79-byte pieces", "; " + std::string(76, 'c') + "\xc3\xa9\r\n" + sound, true},
        {"a character the text ends inside", sound + "; \xc3", false},
        {"UTF-8 after a Ctrl-Z only", sound + "\x1a; B\xc3\xb6" "ard\r\n", false},
        {"a mark decides even with bytes no UTF-8 holds", "\xef\xbb\xbf; \x82\r\n" + sound, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", c.text);
        ConfigReading reading = read_configuration((dir / "KV.CFG").c_str());
        EXPECT_EQ(reading.stop_message, "");
        EXPECT_EQ(reading.names_in_utf8, c.utf8);
    }
}

// A line longer than 79 bytes is read in pieces; the quote of a piece in
// a UTF-8 file leaves out the halves of a character the cut split.
TEST(NamesEncoding, KvCheckQuotesWholeCharacters)
{
    struct Case {
        const char *what;
        std::string line;         // added to the sound file as line 7
        std::string warning;
    };
    std::vector<Case> cases = {
        {"the rest of a long line starts inside a character", "; " + std::string(76, 'c') + "\xc3\xa9\xc3\xa9" "ddd",
         "KV.CFG line 7: \"\xc3\xa9" "ddd\": a line longer than 79 bytes"},
        {"a piece ends inside a character", "7 " + std::string(76, 'x') + "\xc3\xa9",
         "KV.CFG line 7: \"7 " + std::string(76, 'x') + "\": a bracket line needs a threshold and a level"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_file(dir / "KV.CFG", sound_text() + c.line + "\r\n");
        write_file(dir / "USERS.DAT", example_users());
        KvResult r = run_kvcheck(dir.path, {});
        EXPECT_NE(r.error_stream.find(c.warning), std::string::npos) << r.error_stream;
    }
}

// An ANSI file's bytes from 0x80 up are its letters: quoted as they are.
TEST(NamesEncoding, KvCheckQuotesAnAnsiFileAsItIs)
{
    ScratchDir dir;
    write_file(dir / "KV.CFG", sound_text() + "; " + std::string(76, 'c') + "\xe9\xe9" "ddd\r\n");
    write_file(dir / "USERS.DAT", example_users());
    KvResult r = run_kvcheck(dir.path, {});
    EXPECT_NE(r.error_stream.find("KV.CFG line 7: \"\xe9" "ddd\": a line longer than 79 bytes"), std::string::npos)
        << r.error_stream;
}
