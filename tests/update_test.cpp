// The update pass.
#include "support.h"
