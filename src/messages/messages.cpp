// The table of kv's and kvundo's messages, each text beside its name.
#include "messages/messages.h"

namespace {

// Pairs each message name with its format text and has the compiler prove that the pairs stand in
// the enum's order. The array the rest of the program indexes, KV_MESSAGES, then takes each text
// out of that table by name. A new message therefore needs three edits that agree: its name in the
// enum before MSG_COUNT, its pair in the table at the same place, and its line in the exported
// array. All of it is constant data, so the texts are ready before main starts and no call has to
// set them up.
struct MessageEntry {
    // Read only by the check below, which compares it with the entry's index; the lookups
    // themselves go by index and never search for a name.
    KvMessage name;
    // Points at a string literal, which lives as long as the program, so KV_MESSAGES can hold the
    // same pointer without owning or copying the text.
    const char *text;
};

// The conversions in a text are a contract with the code that says the message: their number,
// order and types must match the arguments passed, and the check below looks at names only.
// MSG_RAN_FOR has %ld, for example, and main passes long(elapsed) for it. MSG_OWNERS_DIFFER takes
// four strings, a directory and its owner twice over, so rewording it must keep that order. The
// size is left open so that the entries can be counted; with a fixed size, a forgotten pair would
// be filled with zeros instead.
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
    {MSG_UNDO_UNKNOWN_OPTION, "kvundo: unknown option %s\n"},
    {MSG_UNDO_CONFIGS_AT_MOST_ONE, "kvundo: one configuration file at most\n"},
    {MSG_UNDO_NAMES_UNCHECKED, "kvundo: warning: %s was written by an earlier kv and holds no check of the users\' names: kvundo cannot check that each record still holds the user the night changed\n"},
    {MSG_UNDO_NIGHT_INTERRUPTED, "kvundo: The last /S run was interrupted after its commit (%s): kvundo puts back the levels of that night\n"},
    {MSG_UNDO_PUT_BACK_ALREADY, "kvundo: The levels of the last /S run have been put back already: nothing to do\n"},
    {MSG_UNDO_COMPLETED, "kvundo: An interrupted kvundo has been completed: the levels of the last /S run are put back\n"},
    {MSG_UNDO_NO_LIST, "kvundo: No list of changes (%s): no /S run has changed a level of %s, or the last one changed none\n"},
    {MSG_UNDO_LIST_NOT_PRIVATE, "kvundo: %s is not this user\'s own file, or others can write it: not used\n"},
    {MSG_UNDO_LIST_DAMAGED, "kvundo: %s is damaged (its size or checksum is wrong): not used\n"},
    {MSG_UNDO_OTHER_USERS_FILE, "kvundo: %s lists the changes of another users file, not of %s\n"},
    {MSG_UNDO_JOURNAL_PENDING, "kvundo: An interrupted kvundo\'s journal is pending\n"},
    {MSG_UNDO_JOURNAL_PENDING_DRY, "kvundo: An interrupted kvundo\'s journal is pending: kvundo without --dry-run completes it\n"},
    {MSG_UNDO_RUN_UNDER_WAY, "kvundo: A kv /S or kvundo run holds %s: look again when it has ended\n"},
    {MSG_UNDO_CANT_ACCESS, "kvundo: Can\'t access file %s\n"},
    {MSG_UNDO_ERROR_WRITING, "kvundo: Error writing file %s\n"},
    {MSG_UNDO_INTERRUPTED, "kvundo: Interrupted\n"},
    {MSG_UNDO_COPY_GOES, "kvundo: The night\'s backup copy %s goes with the undo; %s stays as it is\n"},
    {MSG_UNDO_COPY_IS_BACKUP, "kvundo: %s is the night\'s backup copy, the users file before that night: it stays\n"},
    {MSG_UNDO_COPY_GONE, "kvundo: The night\'s backup copy is gone; %s stays as it is\n"},
    {MSG_UNDO_WARNING, "kvundo: warning: %s\n"},
    {MSG_UNDO_REFUSED, "kvundo: %s\n"},
    {MSG_UNDO_PUT_BACK, "kvundo: %ld of %ld levels put back\n"},
    {MSG_UNDO_PUT_BACK_SOME_BEFORE, "kvundo: %ld of %ld levels put back, %ld already back\n"},
    {MSG_UNDO_LEVELS_KEPT, "kvundo: Levels kept: %ld changed since the /S run, %ld in records locked past the wait\n"},
    {MSG_UNDO_OTHER_NAME, "kvundo: %ld in records that hold another name now\n"},
    {MSG_UNDO_LIST_STAYS, "kvundo: The list stays: kvundo again puts back the levels of the records that were locked\n"},
};

// True when every message has its entry, at its own index.
constexpr bool each_name_at_its_place()
{
    // MSG_COUNT stands last in an enum that counts from 0, so its value is the number of messages.
    // This test comes first because the loop runs to MSG_COUNT: with a pair too few it would read
    // past the table, and with a pair too many it would never look at the last one.
    if (sizeof MESSAGE_TABLE / sizeof MESSAGE_TABLE[0] != MSG_COUNT)
        return false;
    // The right count alone would let a swap or a duplicate through. If the pairs for
    // MSG_CANT_OPEN_CONFIG, value 1, and MSG_CONFIG_OTHERS_CAN_CHANGE, value 2, changed places,
    // the loop would find 2 at index 1 and return false. A name listed twice also fails, since one
    // of its two entries stands at an index that is not its value.
    for (int i = 0; i < MSG_COUNT; i++)
        if (MESSAGE_TABLE[i].name != i)
            return false;
    return true;
}
// The compiler runs the check, so a table out of step with the enum stops the build instead of
// printing the wrong message at run time.
static_assert(each_name_at_its_place(), "the message table lists each message once, in the enum's order");

} // namespace

// Stands outside the unnamed namespace, and the header's extern declaration gives it external
// linkage, which a const array would otherwise lack. Looking each text up by name ties a line to
// its message, but the order of the lines is not covered by the assertion above and must follow
// the enum by hand. Leaving out the second line, for example, would move every later text down one
// index and leave a null pointer in the last slot, while a line too many does not compile.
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
    MESSAGE_TABLE[MSG_UNDO_UNKNOWN_OPTION].text,
    MESSAGE_TABLE[MSG_UNDO_CONFIGS_AT_MOST_ONE].text,
    MESSAGE_TABLE[MSG_UNDO_NAMES_UNCHECKED].text,
    MESSAGE_TABLE[MSG_UNDO_NIGHT_INTERRUPTED].text,
    MESSAGE_TABLE[MSG_UNDO_PUT_BACK_ALREADY].text,
    MESSAGE_TABLE[MSG_UNDO_COMPLETED].text,
    MESSAGE_TABLE[MSG_UNDO_NO_LIST].text,
    MESSAGE_TABLE[MSG_UNDO_LIST_NOT_PRIVATE].text,
    MESSAGE_TABLE[MSG_UNDO_LIST_DAMAGED].text,
    MESSAGE_TABLE[MSG_UNDO_OTHER_USERS_FILE].text,
    MESSAGE_TABLE[MSG_UNDO_JOURNAL_PENDING].text,
    MESSAGE_TABLE[MSG_UNDO_JOURNAL_PENDING_DRY].text,
    MESSAGE_TABLE[MSG_UNDO_RUN_UNDER_WAY].text,
    MESSAGE_TABLE[MSG_UNDO_CANT_ACCESS].text,
    MESSAGE_TABLE[MSG_UNDO_ERROR_WRITING].text,
    MESSAGE_TABLE[MSG_UNDO_INTERRUPTED].text,
    MESSAGE_TABLE[MSG_UNDO_COPY_GOES].text,
    MESSAGE_TABLE[MSG_UNDO_COPY_IS_BACKUP].text,
    MESSAGE_TABLE[MSG_UNDO_COPY_GONE].text,
    MESSAGE_TABLE[MSG_UNDO_WARNING].text,
    MESSAGE_TABLE[MSG_UNDO_REFUSED].text,
    MESSAGE_TABLE[MSG_UNDO_PUT_BACK].text,
    MESSAGE_TABLE[MSG_UNDO_PUT_BACK_SOME_BEFORE].text,
    MESSAGE_TABLE[MSG_UNDO_LEVELS_KEPT].text,
    MESSAGE_TABLE[MSG_UNDO_OTHER_NAME].text,
    MESSAGE_TABLE[MSG_UNDO_LIST_STAYS].text,
};
