// The ways to say one of kv's messages, and the messages for the results
// of the platform's refusals and of root's step-down.
#include "output/say.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Must not return: the formatted write that met the conversion cannot tell what argument belongs
// to it, so it has nothing to resume with.
[[noreturn]] void stop_for_unknown_conversion()
{
    stop_loudly(KV_MESSAGES[MSG_UNKNOWN_CONVERSION]);
}

} // namespace

void say_program_faults()
{
    text_at_bad_format(stop_for_unknown_conversion);
}

// `message` indexes KV_MESSAGES unchecked, and the arguments must match that message's conversions
// in number, order and type.
void kv_say(int message, ...)
{
    va_list args;
    va_start(args, message);
    err_vmessage(KV_MESSAGES[message], args);
    va_end(args);
}

// Repeats kv_say's steps because a "..." list cannot be handed on to another "..." function; only
// a va_list can.
void kv_stop(int message, ...)
{
    va_list args;
    va_start(args, message);
    err_vmessage(KV_MESSAGES[message], args);
    va_end(args);
    proc_exit(1);
}

namespace {

// Formats twice: the first pass only measures, the second fills a string of exactly that length.
std::string vformat_message(int message, va_list args)
{
    va_list again;
    // The measuring pass uses up `args`, so the second pass needs its own copy, taken beforehand.
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, KV_MESSAGES[message], args);
    // A failed measurement is negative and gives an empty string. For a length of 3 the second
    // pass gets a limit of 4, its terminator falling on the string's own.
    std::string text(size_t(length > 0 ? length : 0), '\0');
    vsnprintf(text.data(), text.size() + 1, KV_MESSAGES[message], again);
    va_end(again);
    return text;
}

} // namespace

std::string kv_message_text(int message, ...)
{
    va_list args;
    va_start(args, message);
    std::string text = vformat_message(message, args);
    va_end(args);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string kv_message_line(int message, ...)
{
    va_list args;
    va_start(args, message);
    std::string text = vformat_message(message, args);
    va_end(args);
    return text;
}

namespace {

// The message of a refusal, MSG_COUNT for none.
KvMessage refusal_kind(const RefusalResult &refusal)
{
    // With no default, REFUSED_NOTHING and a value outside the list both reach MSG_COUNT, which
    // callers must test before indexing KV_MESSAGES.
    switch (refusal.kind) {
    case REFUSED_NOTHING: break;
    case REFUSED_OTHERS_CAN_WRITE: return MSG_ROOT_REFUSES_DIRECTORY;
    case REFUSED_OTHERS_CAN_WRITE_NAME: return MSG_ROOT_REFUSES_DIRECTORY_OF;
    case REFUSED_TABLE_FULL: return MSG_TABLE_FULL;
    }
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

std::string refusal_text(const RefusalResult &refusal)
{
    KvMessage message = refusal_kind(refusal);
    return message == MSG_COUNT ? "" : kv_message_text(message, refusal.place);
}

void stop_if_refused(const RefusalResult &refusal)
{
    KvMessage message = refusal_kind(refusal);
    if (message != MSG_COUNT)
        kv_stop(message, refusal.place);
}

namespace {

// A user as the owner messages name one: the account's name, or its
// number when the user database has none.
std::string user_called(unsigned user)
{
    // An empty name means the database has none. The longest fallback, "user 4294967295", takes 16
    // bytes with its terminator.
    char name[64];
    probe_user_name(user, name);
    if (name[0])
        return name;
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
    // This message takes four strings, the others one long. The strings from user_called are
    // temporaries that last until the call has returned, so their pointers hold during formatting.
    if (message == MSG_OWNERS_DIFFER)
        return kv_message_text(message, facts.config_directory.c_str(), user_called(facts.config_owner).c_str(),
                               facts.here.c_str(), user_called(facts.here_owner).c_str());
    return kv_message_text(message, long(facts.user));
}

// Returns only when owner_message gives MSG_COUNT. The arguments must stay the same as in
// owner_refusal_text, since both fill the same messages.
void stop_unless_owner_taken(BoardOwnerResult result, const BoardOwnerFacts &facts)
{
    KvMessage message = owner_message(result);
    if (message == MSG_OWNERS_DIFFER)
        kv_stop(message, facts.config_directory.c_str(), user_called(facts.config_owner).c_str(), facts.here.c_str(),
                user_called(facts.here_owner).c_str());
    if (message != MSG_COUNT)
        kv_stop(message, long(facts.user));
}
