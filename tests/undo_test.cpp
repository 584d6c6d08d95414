#include "support.h"
TEST(Undo, Placeholder) {}
