// The top uploaders ranking and the top uploader file.
#include "support.h"
