// UTF-8 to code page 437 for the banners: the source shows each banner as
// it looks, and the reports get the bytes a DOS screen shows that way.
#include "reports/cp437.h"

#include <cstring>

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

void to_cp437(const char *utf8, char *out, size_t size)
{
    size_t n = 0;
    const char *p = utf8;
    while (*p && n + 1 < size) {
        if ((unsigned char)*p < 0x80) {
            out[n++] = *p++;
            continue;
        }
        bool known = false;
        for (const BoxCharacter &box : BOX_CHARACTERS) {
            size_t length = strlen(box.utf8);
            if (strncmp(p, box.utf8, length) == 0) {
                out[n++] = char(box.cp437);
                p += length;
                known = true;
                break;
            }
        }
        if (!known)
            p++;
    }
    out[n] = '\0';
}
