// What a member of the board's group can no longer do: write a
// configuration through a long access list or a link of his on the way,
// steer the nightly log, take a report's temporary name in advance; and
// the forecast of the room a run needs.
#include "support.h"

TEST(Members, Placeholder)
{
}
