// UTF-8 to code page 437 for the banners: the source shows each banner as
// it looks, and the reports get the bytes a DOS screen shows that way.
#include "reports/report_text.h"

#include <cstring>

const char *const RULE = "____________________________________________________________________________";

namespace {

struct BoxCharacter {
    const char *utf8;
    unsigned char cp437;
};

const BoxCharacter BOX_CHARACTERS[] = {
    {"╔", 0xC9}, // double down and right
    {"═", 0xCD}, // double horizontal
    {"╦", 0xCB}, // double down and horizontal
    {"╗", 0xBB}, // double down and left
    {"║", 0xBA}, // double vertical
    {"╠", 0xCC}, // double vertical and right
    {"╣", 0xB9}, // double vertical and left
    {"╚", 0xC8}, // double up and right
    {"╝", 0xBC}, // double up and left
    {"╩", 0xCA}, // double up and horizontal
};

} // namespace

std::string to_cp437(const char *utf8)
{
    std::string out;
    out.reserve(strlen(utf8));
    const char *p = utf8;
    while (*p) {
        if ((unsigned char)*p < 0x80) {
            out += *p++;
            continue;
        }
        char byte = '?';
        size_t length = 1;
        for (const BoxCharacter &box : BOX_CHARACTERS) {
            if (strncmp(p, box.utf8, strlen(box.utf8)) == 0) {
                byte = char(box.cp437);
                length = strlen(box.utf8);
                break;
            }
        }
        out += byte;
        p += length;
        while (length == 1 && (*p & 0xC0) == 0x80) // the rest of an unknown character
            p++;
    }
    return out;
}

int64_t text_mode_size(const std::string &text)
{
    int64_t size = int64_t(text.size());
    for (char c : text)
        size += c == '\n';
    return size;
}
