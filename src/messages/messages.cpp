// The table of kv's messages, each text beside its name.
#include "messages/messages.h"

namespace {

struct MessageEntry {
    KvMessage name;
    const char *text;
};

constexpr MessageEntry MESSAGE_TABLE[] = {
    {MSG_UNKNOWN_OPTION, "KV: unknown option %s"},
    {MSG_CANT_OPEN_CONFIG, "KV: can't open %s\n"},
    {MSG_CONFIG_OTHERS_CAN_CHANGE, "KV: %s can be changed by %s, not only by kv's user or root\n"},
    {MSG_NOT_ENOUGH_LINES, "KV: Configuration file doesn't have enough data lines\n"},
    {MSG_ERROR_READING, "KV: Error reading file %s\n"},
    {MSG_OUT_OF_MEMORY, "KV: Out of memory\n"},
    {MSG_TABLE_FULL, "KV: Internal error: too many files held\n"},
    {MSG_OWNER_UNKNOWN, "KV: Can't find the owner of the board directory\n"},
    {MSG_OWNER_NOT_IN_DATABASE, "KV: The board directory's owner, user %ld, is not in the user database\n"},
    {MSG_CANT_RUN_AS_OWNER, "KV: Can't run as the owner of the board directory\n"},
    {MSG_OWNERS_DIFFER, "KV: The configuration file's directory %s belongs to %s, the current directory %s to %s\n"},
    {MSG_ROOT_REFUSES_DIRECTORY, "KV: Users other than root can write to %s; kv run as root opens no file there\n"},
    {MSG_ROOT_REFUSES_DIRECTORY_OF, "KV: Users other than root can write to the directory of %s; kv run as root opens no file there\n"},
    {MSG_OWN_BACKUP, "KV: %s can't be its own backup\n"},
    {MSG_CANT_ACCESS, "KV: Can't access file %s\n"},
    {MSG_BACKUP_SECOND_NAME, "KV: Can't access file %s: it is a second name of %s, to be removed with the nodes down\n"},
    {MSG_LEVELS_LEFT, "KV: Levels left as they were: %ld changed by another program meanwhile, %ld in records locked past the wait, %ld records copied while a node held them locked, their levels left\n"},
    {MSG_CANT_FIND, "KV: Can't find file %s\n"},
    {MSG_ERROR_WRITING, "KV: Error writing file %s\n"},
    {MSG_USERS_FILE_REPLACED, "KV: %s was replaced by another file while /S ran\n"},
    {MSG_SHRANK_WHILE_COPIED, "KV: %s grew shorter while it was copied\n"},
    {MSG_CANT_CREATE_TOP_UPLOADERS, "KV: Can't create top uploader file %s"},
    {MSG_CANT_CREATE_USERS_LIST, "KV: Can't create users-list file %s"},
    {MSG_TRAILER_NOT_FOUND, "KV: %s not found!\n"},
    {MSG_INTERRUPTED, "KV: Interrupted\n"},
    {MSG_LINE_TOO_LONG, "KV: a line of a report is too long"},
    {MSG_UNKNOWN_CONVERSION, "KV: unknown conversion in a format"},
    {MSG_SCANNING, "Scanning users file...\n"},
    {MSG_UPDATING, "Updating users file...\n"},
    {MSG_GENERATING, "Generating users list...\n"},
    {MSG_UPDATING_AND_GENERATING, "Updating users file and generating users list...\n"},
    {MSG_RAN_FOR, "KV ran for %ld seconds.\n"},
};

// True when every message has its entry, at its own index.
constexpr bool each_name_at_its_place()
{
    if (sizeof MESSAGE_TABLE / sizeof MESSAGE_TABLE[0] != MSG_COUNT)
        return false;
    for (int i = 0; i < MSG_COUNT; i++)
        if (MESSAGE_TABLE[i].name != i)
            return false;
    return true;
}
static_assert(each_name_at_its_place(), "the message table lists each message once, in the enum's order");

} // namespace

const char *const KV_MESSAGES[MSG_COUNT] = {
    MESSAGE_TABLE[MSG_UNKNOWN_OPTION].text,
    MESSAGE_TABLE[MSG_CANT_OPEN_CONFIG].text,
    MESSAGE_TABLE[MSG_CONFIG_OTHERS_CAN_CHANGE].text,
    MESSAGE_TABLE[MSG_NOT_ENOUGH_LINES].text,
    MESSAGE_TABLE[MSG_ERROR_READING].text,
    MESSAGE_TABLE[MSG_OUT_OF_MEMORY].text,
    MESSAGE_TABLE[MSG_TABLE_FULL].text,
    MESSAGE_TABLE[MSG_OWNER_UNKNOWN].text,
    MESSAGE_TABLE[MSG_OWNER_NOT_IN_DATABASE].text,
    MESSAGE_TABLE[MSG_CANT_RUN_AS_OWNER].text,
    MESSAGE_TABLE[MSG_OWNERS_DIFFER].text,
    MESSAGE_TABLE[MSG_ROOT_REFUSES_DIRECTORY].text,
    MESSAGE_TABLE[MSG_ROOT_REFUSES_DIRECTORY_OF].text,
    MESSAGE_TABLE[MSG_OWN_BACKUP].text,
    MESSAGE_TABLE[MSG_CANT_ACCESS].text,
    MESSAGE_TABLE[MSG_BACKUP_SECOND_NAME].text,
    MESSAGE_TABLE[MSG_LEVELS_LEFT].text,
    MESSAGE_TABLE[MSG_CANT_FIND].text,
    MESSAGE_TABLE[MSG_ERROR_WRITING].text,
    MESSAGE_TABLE[MSG_USERS_FILE_REPLACED].text,
    MESSAGE_TABLE[MSG_SHRANK_WHILE_COPIED].text,
    MESSAGE_TABLE[MSG_CANT_CREATE_TOP_UPLOADERS].text,
    MESSAGE_TABLE[MSG_CANT_CREATE_USERS_LIST].text,
    MESSAGE_TABLE[MSG_TRAILER_NOT_FOUND].text,
    MESSAGE_TABLE[MSG_INTERRUPTED].text,
    MESSAGE_TABLE[MSG_LINE_TOO_LONG].text,
    MESSAGE_TABLE[MSG_UNKNOWN_CONVERSION].text,
    MESSAGE_TABLE[MSG_SCANNING].text,
    MESSAGE_TABLE[MSG_UPDATING].text,
    MESSAGE_TABLE[MSG_GENERATING].text,
    MESSAGE_TABLE[MSG_UPDATING_AND_GENERATING].text,
    MESSAGE_TABLE[MSG_RAN_FOR].text,
};
