// Every message kv can print, in one table: kv says them, kvcheck quotes
// them, and the manual's DIAGNOSTICS lists them. Every folder may include
// this one; it includes nothing of the program.
#pragma once

enum KvMessage {
    MSG_UNKNOWN_OPTION,
    MSG_CANT_OPEN_CONFIG,
    MSG_CONFIG_OTHERS_CAN_CHANGE,
    MSG_NOT_ENOUGH_LINES,
    MSG_ERROR_READING,
    MSG_OUT_OF_MEMORY,
    MSG_TABLE_FULL,
    MSG_OWNER_UNKNOWN,
    MSG_OWNER_NOT_IN_DATABASE,
    MSG_CANT_RUN_AS_OWNER,
    MSG_OWNERS_DIFFER,
    MSG_ROOT_REFUSES_DIRECTORY,
    MSG_ROOT_REFUSES_DIRECTORY_OF,
    MSG_OWN_BACKUP,
    MSG_CANT_ACCESS,
    MSG_BACKUP_SECOND_NAME,
    MSG_LEVELS_LEFT,
    MSG_CANT_FIND,
    MSG_ERROR_WRITING,
    MSG_USERS_FILE_REPLACED,
    MSG_SHRANK_WHILE_COPIED,
    MSG_CANT_CREATE_TOP_UPLOADERS,
    MSG_CANT_CREATE_USERS_LIST,
    MSG_TRAILER_NOT_FOUND,
    MSG_INTERRUPTED,
    MSG_LINE_TOO_LONG,
    MSG_UNKNOWN_CONVERSION,
    MSG_SCANNING,
    MSG_UPDATING,
    MSG_GENERATING,
    MSG_UPDATING_AND_GENERATING,
    MSG_RAN_FOR,
    MSG_COUNT
};

// The formats, with the conversions of the error stream (%s, %d, %ld),
// each at its message's index.
extern const char *const KV_MESSAGES[MSG_COUNT];
