// The one pass over the users file that decides the new security levels
// and feeds the users list.
#pragma once

#include "platform/platform.h"
#include "users/user_record.h"

// Reads `input` from its first record; with `levels` notes every level
// that changes for the commit, with `list` writes the whole users list.
void update_users(const UsersFile &input, bool levels, TextStream *list);
