// The table of kv's messages and the ways to say one.
#include "run/messages.h"

#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>

// Turns a message number and its arguments into kv's wording, either on the error stream or as a
// string for quoting. The formats are found by position alone, so they must stand in the order of
// KvMessage. The functions lower down first map a file refusal or an owner result to a number,
// with MSG_COUNT meaning there is nothing to say, and then stop the run or return the text.
// MSG_COUNT lies one past the last format and must be tested for before any lookup.
const char *const KV_MESSAGES[MSG_COUNT] = {
    "KV: unknown option %s",
    "KV: can't open %s\n",
    "KV: %s can be changed by %s, not only by kv's user or root\n",
    "KV: Configuration file doesn't have enough data lines\n",
    "KV: Error reading file %s\n",
    "KV: Out of memory\n",
    "KV: Internal error: too many files held\n",
    "KV: Can't find the owner of the board directory\n",
    "KV: The board directory's owner, user %ld, is not in the user database\n",
    "KV: Can't run as the owner of the board directory\n",
    "KV: The configuration file's directory %s belongs to %s, the current directory %s to %s\n",
    "KV: Users other than root can write to %s; kv run as root opens no file there\n",
    "KV: Users other than root can write to the directory of %s; kv run as root opens no file there\n",
    "KV: %s can't be its own backup\n",
    "KV: Can't access file %s\n",
    "KV: Can't access file %s: it is a second name of %s, to be removed with the nodes down\n",
    "KV: Levels left as they were: %ld changed by another program meanwhile, %ld in records locked past the wait, %ld records copied while a node held them locked, their levels left\n",
    "KV: Can't find file %s\n",
    "KV: Error writing file %s\n",
    "KV: %s was replaced by another file while /S ran\n",
    "KV: %s grew shorter while it was copied\n",
    "KV: Can't create top uploader file %s",
    "KV: Can't create users-list file %s",
    "KV: %s not found!\n",
    "KV: Interrupted\n",
    "KV: a line of a report is too long",
    "KV: unknown conversion in a format",
    "Scanning users file...\n",
    "Updating users file...\n",
    "Generating users list...\n",
    "Updating users file and generating users list...\n",
    "KV ran for %ld seconds.\n",
};

void kv_say(int message, ...)
{
    va_list args;
    va_start(args, message);
    err_vmessage(KV_MESSAGES[message], args);
    va_end(args);
}

void kv_stop(int message, ...)
{
    va_list args;
    va_start(args, message);
    err_vmessage(KV_MESSAGES[message], args);
    va_end(args);
    // The header declares this function [[noreturn]], so control must not come back from this
    // call.
    proc_exit(1);
}

std::string kv_message_text(int message, ...)
{
    va_list args, again;
    va_start(args, message);
    // The measuring call below uses up args, so the second formatting needs its own copy, taken
    // before it.
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, KV_MESSAGES[message], args);
    // A formatting error gives a negative length, which becomes an empty string here instead of a
    // huge size.
    std::string text(size_t(length > 0 ? length : 0), '\0');
    // The extra byte is for the terminator, which lands on the string's own. MSG_INTERRUPTED
    // measures 16 characters, is written with a limit of 17, and is 15 long once its line end is
    // dropped.
    vsnprintf(text.data(), text.size() + 1, KV_MESSAGES[message], again);
    va_end(again);
    va_end(args);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

namespace {

// The message of the refusal kept now, MSG_COUNT when none is.
KvMessage refusal_kind(const RefusalResult &refusal)
{
    switch (refusal.kind) {
    case REFUSED_NOTHING: break;
    case REFUSED_OTHERS_CAN_WRITE: return MSG_ROOT_REFUSES_DIRECTORY;
    case REFUSED_OTHERS_CAN_WRITE_NAME: return MSG_ROOT_REFUSES_DIRECTORY_OF;
    case REFUSED_TABLE_FULL: return MSG_TABLE_FULL;
    }
    // Reached for REFUSED_NOTHING, whose case breaks out of the switch.
    return MSG_COUNT;
}

KvMessage owner_message(BoardOwnerResult result)
{
    switch (result) {
    case OWNER_TAKEN: break;
    case OWNER_UNKNOWN: return MSG_OWNER_UNKNOWN;
    case OWNER_NOT_IN_DATABASE: return MSG_OWNER_NOT_IN_DATABASE;
    case OWNER_CANT_BE_TAKEN: return MSG_CANT_RUN_AS_OWNER;
    case OWNERS_DIFFER: return MSG_OWNERS_DIFFER;
    }
    return MSG_COUNT;
}

} // namespace

bool refusal_message(std::string &text)
{
    const RefusalResult &refusal = file_refusal();
    KvMessage message = refusal_kind(refusal);
    if (message == MSG_COUNT)
        return false;
    // The table-full format has no conversion, so the place passed along is ignored for it.
    text = kv_message_text(message, refusal.place);
    return true;
}

void stop_if_refused()
{
    const RefusalResult &refusal = file_refusal();
    KvMessage message = refusal_kind(refusal);
    if (message != MSG_COUNT)
        kv_stop(message, refusal.place);
}

namespace {

// A user as the owner messages name one: the account's name, or its
// number when the user database has none.
std::string user_called(unsigned user)
{
    char name[64];
    probe_user_name(user, name);
    // An empty name is the sign that the account was not found.
    if (name[0])
        return name;
    // Room enough: with a 32-bit number the longest text is "user 4294967295", 15 characters and
    // the terminator.
    char number[32];
    snprintf(number, sizeof number, "user %u", user);
    return number;
}

} // namespace

std::string owner_refusal_text(BoardOwnerResult result, const BoardOwnerFacts &facts)
{
    KvMessage message = owner_message(result);
    if (message == MSG_COUNT)
        return "";
    // This format takes four strings and the other owner messages at most one number, so it must
    // be picked out first.
    if (message == MSG_OWNERS_DIFFER)
        return kv_message_text(message, facts.config_directory.c_str(), user_called(facts.config_owner).c_str(),
                               facts.here.c_str(), user_called(facts.here_owner).c_str());
    // The cast matches %ld in the not-in-database message; the other two take no argument.
    return kv_message_text(message, long(facts.user));
}

void stop_unless_owner_taken(BoardOwnerResult result, const BoardOwnerFacts &facts)
{
    KvMessage message = owner_message(result);
    // The strings from user_called are temporaries that live until the whole call ends, so their
    // pointers stay valid while the message is written.
    if (message == MSG_OWNERS_DIFFER)
        kv_stop(message, facts.config_directory.c_str(), user_called(facts.config_owner).c_str(), facts.here.c_str(),
                user_called(facts.here_owner).c_str());
    if (message != MSG_COUNT)
        kv_stop(message, long(facts.user));
}
