// The clock and the date text of the reports; host-neutral, on top of
// the host's clock and calendar.
#include "platform/host.h"

namespace {

// Writes `value` as `width` decimal digits with leading zeros.
char *put_digits(char *out, int value, int width)
{
    for (int i = width - 1; i >= 0; i--, value /= 10)
        out[i] = char('0' + value % 10);
    return out + width;
}

char *put_name(char *out, const char *names, int index)
{
    for (int i = 0; i < 3; i++)
        *out++ = names[index * 3 + i];
    return out;
}

} // namespace

int64_t clock_seconds()
{
    int64_t pinned = 0;
    if (pinned_clock_for_tests(pinned))
        return pinned;
    return host_clock_seconds();
}

void clock_local_date(int64_t seconds, char text[26])
{
    struct tm local = {};
    host_local_time(seconds, local);
    char *p = put_name(text, "SunMonTueWedThuFriSat", (local.tm_wday % 7 + 7) % 7);
    *p++ = ' ';
    p = put_name(p, "JanFebMarAprMayJunJulAugSepOctNovDec", (local.tm_mon % 12 + 12) % 12);
    *p++ = ' ';
    p = put_digits(p, local.tm_mday, 2);
    *p++ = ' ';
    p = put_digits(p, local.tm_hour, 2);
    *p++ = ':';
    p = put_digits(p, local.tm_min, 2);
    *p++ = ':';
    p = put_digits(p, local.tm_sec, 2);
    *p++ = ' ';
    p = put_digits(p, (local.tm_year + 1900) % 10000, 4);
    *p++ = '\n';
    *p = '\0';
}
