// The one pass over the users file that writes the new users file with
// new security levels and feeds the users list.
#pragma once

#include "platform/platform.h"
#include "users/user_record.h"

// Reads `input` from its first record; with `new_users` writes every chunk
// there with new levels, with `list` writes the whole users list.
void update_users(const UsersFile &input, const NewUsersFile *new_users, TextStream *list);
