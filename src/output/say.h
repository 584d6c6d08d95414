// Saying kv's messages: on the error stream, as a stop, or as text for a
// quote; and the messages for what the platform refused or reported.
#pragma once

#include "messages/messages.h"
#include "platform/platform.h"

#include <string>

// Each takes a KvMessage as an int: the parameter before "..." must be
// one that the default promotions leave as it is, which an enum is not.

// Has a formatted write with a conversion it does not know stop with
// kv's message for it; each program sets it at its start.
void say_program_faults();

// Writes the message to the error stream.
void kv_say(int message, ...);

// Writes the message and ends the run with status 1.
[[noreturn]] void kv_stop(int message, ...);

// The message as kv would write it, without its line end: for a quote.
std::string kv_message_text(int message, ...);

// The message whole, with its line end: for kvundo, which writes its
// lines with out_error.
std::string kv_message_line(int message, ...);

// kv's message for a refusal the host layer returned, without its line
// end; "" for REFUSED_NOTHING.
std::string refusal_text(const RefusalResult &refusal);

// Ends the run with kv's message for a refusal the host layer returned.
void stop_if_refused(const RefusalResult &refusal);

// Ends the run with kv's message unless root's step-down went as it must.
void stop_unless_owner_taken(BoardOwnerResult result, const BoardOwnerFacts &facts);

// The same message as text without its line end, for a quote; "" for
// OWNER_TAKEN.
std::string owner_refusal_text(BoardOwnerResult result, const BoardOwnerFacts &facts);
