// kv's message for a /S run or an undo that could not go on.
#include "commit/commit.h"

#include "output/say.h"

void stop_unless_committed(CommitStatus status, const char *name)
{
    if (status != COMMIT_OK)
        stop_if_refused();
    switch (status) {
    case COMMIT_OK:
        return;
    case COMMIT_CANT_ACCESS:
        kv_stop(MSG_CANT_ACCESS, name);
    case COMMIT_INTERRUPTED:
        kv_stop(MSG_INTERRUPTED);
    case COMMIT_USERS_FILE_REPLACED:
        kv_stop(MSG_USERS_FILE_REPLACED, name);
    case COMMIT_SHRANK_WHILE_COPIED:
        kv_stop(MSG_SHRANK_WHILE_COPIED, name);
    case COMMIT_READ_ERROR:
        kv_stop(MSG_ERROR_READING, name);
    case COMMIT_WRITE_ERROR:
    case COMMIT_BACKUP_HELD:    // the caller names the backup
        break;
    }
    kv_stop(MSG_ERROR_WRITING, name);
}
