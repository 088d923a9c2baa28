/*
 * Checks how the 32 debug category bits map to their names and how a log-line prefix is built from
 * a category and a filter. It also checks how set_debug, is_debug and the filter descriptions work
 * together, and what LoggerInternals::change_debug replies to request bodies. Every line the
 * logger emits goes to the Recorder. Recorder::take returns those lines and empties it, so each
 * check sees only the lines produced since the last take. Some tests write the global
 * g_logDebugFlags mask directly to reach states that the public calls alone do not produce.
 */
#include "vorn_Logger.h"
#include "vorn_log.h"
#include "vorn_logger_internal.h"
#include "vorn_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vorn::Logger;
using vorn_test::Recorder;

class DebugCategoryTest : public vorn_test::LoggerTest {
protected:
    // Routes every log line to Recorder::sink, so level and message text can be compared exactly.
    void SetUp() override { Logger::set_log_sink(Recorder::sink); }
};

// Indexed by bit position: entry n names category 1u << n, so INIT is bit 0 and OPEN is bit 31.
// Later tests use the same table to check the order of the 32 lines that DEB_ALL logs.
const char* const kNames[32] = {"INIT",      "TRACE",   "INPUT",     "SOCKET_IN", "QUEUE_IN",
                                "OUTPUT",    "SOCKET_OUT", "QUEUE_OUT", "MAIN",   "MSG_INQ",
                                "MSG_RESP",  "MSG_UPD", "MSG_IN",    "MSG_OUT",   "TIMER",
                                "TIMER_Q",   "DB_LOOKUP", "DB_UPDATE", "DB_DELETE", "DB_INSERT",
                                "JOB1",      "JOB2",    "RESV0",     "RESV1",     "RESV2",
                                "RESV3",     "RESV4",   "RESV5",     "RESV6",     "RESV7",
                                "APP",       "OPEN"};

TEST_F(DebugCategoryTest, namesAndValuesRoundTrip)
{
    for (int bit = 0; bit < 32; ++bit) {
        SCOPED_TRACE(kNames[bit]);
        // Each single-bit value must print as "cat:NAME " when the filter is empty, and must parse
        // back from its bare name.
        const auto cat = static_cast<vorn::DebugCategory>(1u << bit);
        EXPECT_EQ(Logger::to_string(cat, ""), std::string("cat:") + kNames[bit] + " ");
        EXPECT_EQ(Logger::category_to_enum(kNames[bit]), cat);
    }
    EXPECT_EQ(Logger::category_to_enum("DB_ALL"), vorn::DEB_DB_ALL);
    // DB_ALL is the four DB_ bits 16 to 19: 65536 + 131072 + 262144 + 524288 = 983040.
    EXPECT_EQ(static_cast<uint32_t>(vorn::DEB_DB_ALL), 983040u);
    EXPECT_EQ(Logger::category_to_enum("ALL"), vorn::DEB_ALL);
    // OPEN is bit 31, and 1u << 31 = 2147483648, the top bit of the 32-bit mask.
    EXPECT_EQ(static_cast<uint32_t>(vorn::DEB_OPEN), 2147483648u);
    EXPECT_TRUE(Recorder::take().empty()) << "valid names log nothing";
}

TEST_F(DebugCategoryTest, unknownNamesAreRefusedAndLogged)
{
    // A lower-case name, NONE, the DEB_-prefixed form and the empty string are all refused, so
    // names match only exactly as kNames spells them.
    const char* const bad[] = {"trace", "NONE", "DEB_INIT", ""};
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Logger::category_to_enum(name), vorn::DEB_NONE);
        // take() drains the recorder, so each pass sees only the one ERROR line its own call
        // produced.
        const auto seen = Recorder::take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].level, vorn::VORN_LOG_ERROR);
        EXPECT_EQ(seen[0].msg, std::string("Invalid debug category: ") + name);
    }
}

TEST_F(DebugCategoryTest, linePrefixNamesLowestBitAndFilter)
{
    struct Case {
        vorn::DebugCategory cat;
        const char* filter;
        const char* want;
    };
    // A multi-bit category prints only its lowest set bit: DB_ALL prints DB_LOOKUP (bit 16) and
    // ALL prints INIT (bit 0). A non-empty filter adds "flt:X " after that, and with neither part
    // the prefix is empty.
    const Case cases[] = {
        {vorn::DEB_TRACE, "", "cat:TRACE "},
        {vorn::DEB_NONE, "X", "flt:X "},
        {vorn::DEB_NONE, "", ""},
        {vorn::DEB_DB_ALL, "", "cat:DB_LOOKUP "},
        {vorn::DEB_ALL, "A.B", "cat:INIT flt:A.B "},
        {vorn::DEB_OPEN, "", "cat:OPEN "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(Logger::to_string(c.cat, c.filter), c.want);
    }
}

TEST_F(DebugCategoryTest, filterMatchesInUpperCaseAndNoFilterNeverPasses)
{
    // The filter is stored upper-cased and the text is compared upper-cased, so "postoffice"
    // passes "PostOffice", but only for the category it was set on.
    Logger::set_debug(vorn::DEB_INPUT, "postoffice");
    EXPECT_NE(Logger::is_debug(vorn::DEB_INPUT, "PostOffice"), 0u);
    EXPECT_EQ(Logger::is_debug(vorn::DEB_INPUT, "Other"), 0u);
    EXPECT_EQ(Logger::is_debug(vorn::DEB_OUTPUT, "PostOffice"), 0u);

    // Set without a filter, the bit is on, yet a query that carries a text then never passes.
    Logger::set_debug(vorn::DEB_INPUT);
    EXPECT_NE(vorn::g_logDebugFlags & vorn::DEB_INPUT, 0u);
    EXPECT_EQ(Logger::is_debug(vorn::DEB_INPUT, "PostOffice"), 0u);

    // '|' separates alternatives. After upper-casing, "a.x" matches "a.*", "B.X.Y" matches "b.>",
    // and "c.x" matches neither.
    Logger::set_debug(vorn::DEB_OUTPUT, "a.*|b.>");
    EXPECT_NE(Logger::is_debug(vorn::DEB_OUTPUT, "a.x"), 0u);
    EXPECT_NE(Logger::is_debug(vorn::DEB_OUTPUT, "B.X.Y"), 0u);
    EXPECT_EQ(Logger::is_debug(vorn::DEB_OUTPUT, "c.x"), 0u);

    // Only the three set_debug calls log. The form with a filter uses "cat:" and "filt:", the bare
    // form uses "category:", and the logged filter is already upper-cased.
    const auto seen = Recorder::take();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].msg, "Debug set for cat: INPUT filt: POSTOFFICE");
    EXPECT_EQ(seen[1].msg, "Debug set for category: INPUT");
    EXPECT_EQ(seen[2].msg, "Debug set for cat: OUTPUT filt: A.*|B.>");
}

TEST_F(DebugCategoryTest, settingAllLogsEveryCategoryInOrder)
{
    // DEB_ALL sets every bit and logs one INFO line per bit, from bit 0 upward in kNames order.
    Logger::set_debug(vorn::DEB_ALL);
    EXPECT_EQ(vorn::g_logDebugFlags.load(), 0xFFFFFFFFu);
    const auto seen = Recorder::take();
    ASSERT_EQ(seen.size(), 32u);
    for (int bit = 0; bit < 32; ++bit) {
        EXPECT_EQ(seen[bit].level, vorn::VORN_LOG_INFO);
        EXPECT_EQ(seen[bit].msg, std::string("Debug set for category: ") + kNames[bit]);
    }
    // The default category of set_debug() is APP, so its single line is the last one recorded.
    Logger::set_debug();
    EXPECT_EQ(Recorder::take().back().msg, "Debug set for category: APP");
}

TEST_F(DebugCategoryTest, settingWithoutInfoThresholdLogsNothing)
{
    // With the threshold at WARN the INFO confirmations are dropped, but the mask still changes.
    Logger::log_level(vorn::VORN_LOG_WARN);
    Logger::set_debug(vorn::DEB_TRACE | vorn::DEB_APP);
    EXPECT_EQ(vorn::g_logDebugFlags.load(), static_cast<uint32_t>(vorn::DEB_TRACE | vorn::DEB_APP));
    EXPECT_TRUE(Recorder::take().empty());
}

TEST_F(DebugCategoryTest, debugRequestsAndTheirReplies)
{
    struct Case {
        const char* body;
        const char* reply;
        uint32_t mask_after;
    };
    // An empty body, or DEBUG followed by blanks, turns on APP. A lone "DEBUG" is taken as a
    // category name and refused. Unknown names are echoed with a DEB_ prefix added, so "DEB_INIT"
    // is reported as DEB_DEB_INIT. After the category, the rest of the body is the filter and
    // keeps its inner spaces ("A.B C"). Bits accumulate from request to request until CLEAR zeroes
    // the mask, and ALL sets all 32 bits. mask_after is the global mask expected after each step.
    const Case cases[] = {
        {"DEBUG", "Invalid debug category: DEB_DEBUG", 0},
        {"DEB_INIT", "Invalid debug category: DEB_DEB_INIT", 0},
        {"INIT", "Debug set for DEB_INIT", vorn::DEB_INIT},
        {"CLEAR", "Debug's cleared", 0},
        {"", "Debug set for non-category debug information", vorn::DEB_APP},
        {"CLEAR", "Debug's cleared", 0},
        {"DEBUG INPUT POSTOFFICE", "Debug set for DEB_INPUT filter: POSTOFFICE", vorn::DEB_INPUT},
        {"  TRACE", "Debug set for DEB_TRACE", vorn::DEB_INPUT | vorn::DEB_TRACE},
        {"DEBUG   ", "Debug set for non-category debug information",
         vorn::DEB_INPUT | vorn::DEB_TRACE | vorn::DEB_APP},
        {"ALL", "Debug set for DEB_ALL", 0xFFFFFFFFu},
        {"CLEAR", "Debug's cleared", 0},
        {"OUTPUT A.B C", "Debug set for DEB_OUTPUT filter: A.B C", vorn::DEB_OUTPUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("[") + c.body + "]");
        EXPECT_EQ(vorn::LoggerInternals::change_debug(c.body), c.reply);
        EXPECT_EQ(vorn::g_logDebugFlags.load(), c.mask_after);
    }
}

TEST_F(DebugCategoryTest, clearKeepsFiltersAndCloseDropsThem)
{
    Logger::set_debug(vorn::DEB_INPUT, "POSTOFFICE");
    // CLEAR zeroes only the mask; restoring the bit by hand shows the INPUT filter is still
    // stored.
    vorn::LoggerInternals::change_debug("CLEAR");
    EXPECT_EQ(Logger::is_debug(vorn::DEB_INPUT, "POSTOFFICE"), 0u);
    vorn::g_logDebugFlags |= vorn::DEB_INPUT;
    EXPECT_NE(Logger::is_debug(vorn::DEB_INPUT, "POSTOFFICE"), 0u) << "filter survived CLEAR";

    Logger::set_filt_info(vorn::DEB_INPUT, "post office packets");
    // close zeroes the mask and drops both the filter and the filter descriptions, so the restored
    // bit no longer passes and PRINT lists no "Filt Info".
    Logger::close();
    EXPECT_EQ(vorn::g_logDebugFlags.load(), 0u);
    vorn::g_logDebugFlags |= vorn::DEB_INPUT;
    EXPECT_EQ(Logger::is_debug(vorn::DEB_INPUT, "POSTOFFICE"), 0u) << "close freed the filter";
    EXPECT_EQ(vorn::LoggerInternals::change_debug("PRINT").find("Filt Info"), std::string::npos);
}

// The underline printed beneath each PRINT heading.
const std::string kDashes(45, '-');

TEST_F(DebugCategoryTest, printListsDescriptionsAndSetCategories)
{
    Logger::set_debug(vorn::DEB_TRACE);
    // PRINT lists the filter descriptions first and the set categories second. Each category shows
    // its bit position plus one in brackets (TRACE is bit 1, shown as [2]), and {None} when it has
    // no filter.
    EXPECT_EQ(vorn::LoggerInternals::change_debug("PRINT"),
              "The following filter descriptions are defined\n" + kDashes + "\n" +
                  "\nThe following DEBUGS are set for this process\n" + kDashes + "\n" +
                  "  Debug Cat: TRACE[2]  Filt: [{None}]\n");

    Logger::set_debug(vorn::DEB_INPUT, "postoffice");
    // A description given for INPUT|OUTPUT is listed once, under the lowest bit INPUT. A second
    // description for OPEN replaces the first, so "new" is shown.
    Logger::set_filt_info(vorn::DEB_INPUT | vorn::DEB_OUTPUT, "packets of the bus");
    Logger::set_filt_info(vorn::DEB_OPEN, "old");
    Logger::set_filt_info(vorn::DEB_OPEN, "new");
    EXPECT_EQ(vorn::LoggerInternals::change_debug("PRINT"),
              "The following filter descriptions are defined\n" + kDashes + "\n" +
                  "  Debug Cat: INPUT  Filt Info: [packets of the bus]\n" +
                  "  Debug Cat: OPEN  Filt Info: [new]\n" +
                  "\nThe following DEBUGS are set for this process\n" + kDashes + "\n" +
                  "  Debug Cat: TRACE[2]  Filt: [{None}]\n" +
                  "  Debug Cat: INPUT[3]  Filt: [POSTOFFICE]\n");

    // Once clr_filt_info removes OPEN's description, no OPEN line remains, and setting a
    // description for DEB_NONE adds none.
    Logger::clr_filt_info(vorn::DEB_OPEN);
    Logger::set_filt_info(vorn::DEB_NONE, "ignored");
    EXPECT_EQ(vorn::LoggerInternals::change_debug("PRINT").find("OPEN"), std::string::npos);
}

TEST_F(DebugCategoryTest, queriesWithoutText)
{
    // Without a category, is_debug is nonzero when any bit is set. With a category it returns just
    // those bits of the mask, here exactly DEB_APP.
    EXPECT_EQ(Logger::is_debug(), 0u);
    vorn::g_logDebugFlags = vorn::DEB_TRACE | vorn::DEB_APP;
    EXPECT_EQ(Logger::is_debug(vorn::DEB_APP), static_cast<unsigned>(vorn::DEB_APP));
    EXPECT_EQ(Logger::is_debug(vorn::DEB_INPUT), 0u);
    EXPECT_NE(Logger::is_debug(), 0u);
    Logger::clear_debug();
    EXPECT_EQ(Logger::is_debug(), 0u);
}

} // namespace
