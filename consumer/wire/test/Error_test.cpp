/*
 * Pins down Error's public behaviour: the integer value of each named code, that any integer code
 * survives construction and copying, and that success means code zero with empty text. It also
 * checks that equality compares code and text exactly, and that copies and moves keep values
 * apart. Moves must hand the text buffer over and leave the source equal to Error::NoError.
 * Table-driven tests loop over a local Case array under SCOPED_TRACE, so a failure names its case.
 */
#include "tickwire/Error.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <utility>

using Korvane::Datafeed::Error;

// The numbering has gaps (2, 4, 6, 11 and 12 have no name here), so every value is listed rather
// than assumed consecutive. Each is checked on the enumerator itself and again after a round trip
// through the constructor and code().
TEST(Error, shouldNumberEveryCodeAsTheWireAndApplicationsExpect)
{
    struct Case {
        Error::ErrorCode code;
        int number;
    };
    const Case cases[] = {
        {Error::NO_ERROR, 0},
        {Error::UNHANDLED_REQUEST, 1},
        {Error::ITEM_NOT_FOUND, 3},
        {Error::ALREADY_EXISTS, 5},
        {Error::PROTOCOL_ERROR, 7},
        {Error::INVALID_ARGUMENT, 8},
        {Error::DESCRIPTOR_ERROR, 9},
        {Error::CONNECTION_ERROR, 10},
        {Error::REQUEST_FAILED, 13},
        {Error::TIMED_OUT, 14},
        {Error::UNEXPECTED_SUBSCRIBE_RESPONSE, 15},
        {Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(c.number, static_cast<int>(c.code));
        const Error e(c.code, "text");
        EXPECT_EQ(c.number, static_cast<int>(e.code()));
        EXPECT_EQ("text", e.description());
    }
    // The enumeration must be exactly int-sized, so turning a code into an int and back neither
    // truncates nor widens it.
    EXPECT_EQ(sizeof(int), sizeof(Error::ErrorCode));
}

TEST(Error, shouldCarryCodesWithoutANameUnchanged)
{
    // A component's reply is rebuilt from whatever number its code frame holds.
    for (int number : {2, 4, 6, 11, 12, 17, 99, -1}) {
        SCOPED_TRACE(number);
        // Any int, named or not and including a negative one, is cast straight into ErrorCode. The
        // copy must keep it unchanged and, since it is non-zero, never equal success.
        const Error e(static_cast<Error::ErrorCode>(number), "from a component");
        const Error copy = e;
        EXPECT_EQ(number, static_cast<int>(copy.code()));
        EXPECT_NE(Error::NoError, copy);
    }
}

TEST(Error, shouldTreatOnlyCodeZeroWithEmptyTextAsSuccess)
{
    EXPECT_EQ(Error::NO_ERROR, Error::NoError.code());
    EXPECT_TRUE(Error::NoError.description().empty());
    EXPECT_EQ(Error::NoError, Error());
    EXPECT_EQ(Error::NoError, Error(Error::NO_ERROR, ""));

    // Code zero alone is not success: an error that carries text, such as this refusal, compares
    // unequal to NoError although code() reads 0.
    const Error refusal(Error::NO_ERROR, "Replay Mode does not use login");
    EXPECT_EQ(0, static_cast<int>(refusal.code()));
    EXPECT_NE(Error::NoError, refusal);
    // Checks operator== as well, since EXPECT_NE only exercises operator!=.
    EXPECT_FALSE(refusal == Error::NoError);
}

TEST(Error, shouldCompareCodeAndTextByteForByte)
{
    struct Case {
        const char* name;
        Error a;
        Error b;
        bool equal;
    };
    // The length argument builds three-byte strings whose middle byte is NUL, so the comparison
    // must look past it; a C-string comparison would stop there and see "a" in both.
    const Case cases[] = {
        {"same code and text", Error(Error::TIMED_OUT, "Timed out in subscribe"),
         Error(Error::TIMED_OUT, "Timed out in subscribe"), true},
        {"texts differ in case", Error(Error::TIMED_OUT, "Timed out in subscribe"),
         Error(Error::TIMED_OUT, "timed out in subscribe"), false},
        {"codes differ", Error(Error::TIMED_OUT, "Already disconnected"),
         Error(Error::INVALID_ARGUMENT, "Already disconnected"), false},
        {"text with an embedded NUL", Error(Error::PROTOCOL_ERROR, std::string("a\0b", 3)),
         Error(Error::PROTOCOL_ERROR, std::string("a\0c", 3)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.equal, c.a == c.b);
        EXPECT_EQ(!c.equal, c.a != c.b);
    }
}

TEST(Error, shouldKeepAssignedValuesIndependent)
{
    Error source(Error::ALREADY_EXISTS, "Pending or active subscription for A|B| already exists");
    Error target;
    const std::string& target_text = target.description();
    target = source;
    // Reassigning the source after the copy proves that target holds values of its own rather than
    // a view of the source.
    source = Error(Error::ITEM_NOT_FOUND, "No subscriber exists for port 5000");
    EXPECT_EQ(Error::ALREADY_EXISTS, target.code());
    EXPECT_EQ("Pending or active subscription for A|B| already exists", target.description());
    // The record stays in place: a reference taken before the assignment sees the new text.
    EXPECT_EQ(&target_text, &target.description());

    // Assigning an error to itself through a reference must leave its code and text intact.
    Error& alias = target;
    target = alias;
    EXPECT_EQ(Error::ALREADY_EXISTS, target.code());
    EXPECT_EQ("Pending or active subscription for A|B| already exists", target.description());
}

TEST(Error, shouldLetACopyOutliveItsSource)
{
    auto source = std::make_unique<Error>(Error::CONNECTION_ERROR, "Unable to read from socket: reset");
    const Error copy(*source);
    // Once the source is destroyed, the copy's code and text must not depend on anything the
    // source owned.
    source.reset();
    EXPECT_EQ(Error::CONNECTION_ERROR, copy.code());
    EXPECT_EQ("Unable to read from socket: reset", copy.description());
}

// Results are handed from thread to thread; a move must hand the text over, not copy it, and
// leave the source usable.
TEST(Error, shouldHandItsTextOverWhenMovedAndLeaveTheSourceEqualToNoError)
{
    // Both moves must be noexcept; std::vector and similar containers prefer moving elements over
    // copying them on reallocation only when the move cannot throw.
    static_assert(std::is_nothrow_move_constructible_v<Error>);
    static_assert(std::is_nothrow_move_assignable_v<Error>);
    // Longer than any in-place short-string buffer, so the text lives in a buffer of its own.
    const std::string text = "Unable to subscribe to A|B|C|D|, REQUEST_FAIL: " + std::string(100, 'x');

    Error source(Error::REQUEST_FAILED, text);
    // The 100-byte tail keeps this text out of any short-string buffer, so finding the same data
    // pointer after the move shows the buffer itself was handed over.
    const char* buffer = source.description().data();
    Error constructed(std::move(source));
    EXPECT_EQ(buffer, constructed.description().data());
    EXPECT_EQ(Error::REQUEST_FAILED, constructed.code());
    EXPECT_EQ(text, constructed.description());

    Error assigned(Error::TIMED_OUT, "Timed out in login");
    const std::string& assigned_text = assigned.description();
    assigned = std::move(constructed);
    EXPECT_EQ(buffer, assigned.description().data());
    EXPECT_EQ(&assigned_text, &assigned.description()) << "the record stays in place, as in a copy";
    EXPECT_EQ(Error::REQUEST_FAILED, assigned.code());

    // Both sources: one gave its record away, the other its text.
    for (Error* moved_from : {&source, &constructed}) {
        // Runs for both moved-from objects. source gave its whole record to constructed, and
        // constructed then gave only its text to assigned. Each must read as NoError and still
        // copy, assign and take a new value.
        EXPECT_EQ(Error::NoError, *moved_from);
        EXPECT_EQ(Error::NO_ERROR, moved_from->code());
        EXPECT_EQ("", moved_from->description());
        EXPECT_EQ(Error::NoError, Error(*moved_from));
        Error target(Error::ITEM_NOT_FOUND, "gone");
        target = *moved_from;
        EXPECT_EQ(Error::NoError, target);
        target = Error(Error::ITEM_NOT_FOUND, "gone");
        target = std::move(*moved_from);
        EXPECT_EQ(Error::NoError, target);
        *moved_from = Error(Error::PROTOCOL_ERROR, "Server sent bad reply message");
        EXPECT_EQ(Error(Error::PROTOCOL_ERROR, "Server sent bad reply message"), *moved_from);
    }

    // Into an error that was moved from itself, and onto itself.
    Error empty_target(Error::TIMED_OUT, "t");
    // Moves empty_target out and then back into its moved-from self, which must accept a full
    // value again. The alias then performs a self-move that must keep code TIMED_OUT and text "t".
    Error taken(std::move(empty_target));
    empty_target = std::move(taken);
    EXPECT_EQ(Error(Error::TIMED_OUT, "t"), empty_target);
    Error& alias = empty_target;
    empty_target = std::move(alias);
    EXPECT_EQ(Error(Error::TIMED_OUT, "t"), empty_target);
}
