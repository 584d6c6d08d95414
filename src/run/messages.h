// Every message kv can print, in one table: kv says them, kvcheck quotes
// them, and the manual's DIAGNOSTICS lists them.
#pragma once

#include "platform/platform.h"

#include <string>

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

// The formats, with the conversions of the error stream (%s, %d, %ld).
extern const char *const KV_MESSAGES[MSG_COUNT];

// Each takes a KvMessage as an int: the parameter before "..." must be
// one that the default promotions leave as it is, which an enum is not.

// Writes the message to the error stream.
void kv_say(int message, ...);

// Writes the message and ends the run with status 1.
[[noreturn]] void kv_stop(int message, ...);

// The message as kv would write it, without its line end: for a quote.
std::string kv_message_text(int message, ...);

// kv's message for the refusal the host layer keeps, in `text` without its
// line end; false when none is kept.
bool refusal_message(std::string &text);

// Ends the run with kv's message when the host layer keeps a refusal.
void stop_if_refused();

// Ends the run with kv's message unless root's step-down went as it must.
void stop_unless_owner_taken(BoardOwnerResult result, const BoardOwnerFacts &facts);

// The same message as text without its line end, for a quote; "" for
// OWNER_TAKEN.
std::string owner_refusal_text(BoardOwnerResult result, const BoardOwnerFacts &facts);
