// The users list.
#include "support.h"
