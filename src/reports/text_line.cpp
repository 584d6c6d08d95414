// What the inlined report lines of text_line.h share: the digit pairs and
// the stop for a line that outgrows its buffer.
#include "reports/text_line.h"

#include "output/say.h"

const char DIGIT_PAIRS[201] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                              "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                              "8081828384858687888990919293949596979899";

void line_too_long()
{
    stop_loudly(KV_MESSAGES[MSG_LINE_TOO_LONG]);
}
