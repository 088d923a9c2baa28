/*
 * Tests ResultMap and Event together. ResultMap stores and looks up keys upper-cased through the
 * ctype facet of whichever global locale is current at call time. EventImpl::init_impl fills a
 * default-constructed Event from a type, a uuid, an Error, a ResultMap and an EventHandler. The
 * Event tests check type names, the empty default state, case-blind lookups that never insert, the
 * KEY: value text built at init, copy and move behaviour, and that execute_handler runs only a
 * callback that is set. sample_id and subscribe_event give cases a common id and error, and
 * GlobalLocale swaps the global locale for one test scope.
 */
#include "tickwire/Event.h"

#include "private/EventImpl.h"
#include "private/ResultMap.h"

#include <gtest/gtest.h>

#include <locale>
#include <memory>
#include <type_traits>
#include <utility>

using Korvane::Datafeed::Error;
using Korvane::Datafeed::Event;
using Korvane::Datafeed::EventHandler;
using Korvane::Datafeed::EventImpl;
using Korvane::Datafeed::ResultMap;

namespace {

boost::uuids::uuid sample_id()
{
    boost::uuids::uuid id{};
    // Byte i is 0x10*i + 0x0F - i, so byte 0 is 0x0F, byte 1 is 0x1E and byte 15 is 0xF0. That
    // yields the id text "0f1e2d3c-..." the tests expect.
    for (size_t i = 0; i < id.size(); ++i) id.data[i] = static_cast<uint8_t>(0x10 * i + 0x0F - i);
    return id;
}

Event subscribe_event(const ResultMap& results, const EventHandler& handler = {})
{
    Event event;
    // Every event built here has type SUBSCRIBE and the TIMED_OUT error, which the tests check
    // against. The handler defaults to an empty EventHandler with no callback.
    EventImpl::init_impl(event, Event::SUBSCRIBE, sample_id(),
                         Error(Error::TIMED_OUT, "Timed out in subscribe"), results, handler);
    return event;
}

} // namespace

TEST(ResultMap, shouldStoreAndFindKeysUpperCased)
{
    ResultMap results;
    results["Topic"] = "A|B|";
    // Both keys are stored upper-cased, so later lookups in any case reach the same entry.
    results["sNaPsHoTmOdE"] = "1";
    EXPECT_EQ("A|B|", results["TOPIC"]);
    EXPECT_EQ("A|B|", results["topic"]);
    EXPECT_EQ(2u, results.size());
    // The map is ordered by stored key, so SNAPSHOTMODE comes before TOPIC even though it was
    // inserted second.
    EXPECT_EQ("SNAPSHOTMODE", results.begin()->first);

    // Lookups without insertion.
    EXPECT_NE(results.end(), results.find("snapshotmode"));
    // find upper-cases its argument too but, unlike operator[], inserts nothing on a miss, as the
    // unchanged size shows.
    EXPECT_EQ(results.end(), results.find("Missing"));
    EXPECT_EQ(2u, results.size());

    // operator[] inserts an empty value for a new key.
    EXPECT_EQ("", results["Filename"]);
    EXPECT_EQ(3u, results.size());
}

TEST(ResultMap, shouldUpperCaseThroughTheGlobalLocaleKeepingLength)
{
    struct Case {
        std::string key;
        std::string upper;
    };
    // Under the classic locale bytes outside ASCII letters stay as they are.
    const Case cases[] = {
        {"lastHeartbeat", "LASTHEARTBEAT"},
        {"a|b|1_x", "A|B|1_X"},
        {"", ""},
        {"stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"},
        {std::string("k\0y", 3), std::string("K\0Y", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // to_upper maps byte by byte, so in each case the output is as long as the input: the
        // empty key stays empty and an embedded NUL survives in the middle.
        EXPECT_EQ(c.upper, ResultMap::to_upper(c.key));
    }
}

namespace {

// A character classification of the kind a Latin-1 locale brings: 0xE9 (e acute) has the
// upper case 0xC9. Only the global locale's facet knows it, so a lookup that upper-cases by
// other means misses the key.
class LatinOneCtype : public std::ctype<char> {
protected:
    char do_toupper(char c) const override
    {
        // Only this one byte gets a mapping of its own; every other byte falls back to the base
        // class.
        return c == '\xe9' ? '\xc9' : std::ctype<char>::do_toupper(c);
    }
    const char* do_toupper(char* begin, const char* end) const override
    {
        // Overriding the range form as well keeps both entry points of the facet in agreement,
        // whichever one a caller uses. It converts in place and returns end, as std::ctype
        // requires.
        for (char* c = begin; c != end; ++c) *c = do_toupper(*c);
        return end;
    }
};

// Installs a global locale for the life of a test and puts the previous one back.
class GlobalLocale {
public:
    // std::locale::global returns the locale it replaced. It is kept here so the destructor can
    // restore it even when an ASSERT ends the test early.
    explicit GlobalLocale(const std::locale& locale) : m_previous(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(m_previous); }

private:
    std::locale m_previous;
};

} // namespace

TEST(ResultMap, shouldUpperCaseByTheFacetOfTheGlobalLocaleAtTheTimeOfTheCall)
{
    ResultMap results;
    {
        // The new locale takes ownership of the facet allocated here and deletes it when the last
        // copy of that locale goes away.
        const GlobalLocale latin(std::locale(std::locale::classic(), new LatinOneCtype));
        EXPECT_EQ("CAF\xc9", ResultMap::to_upper("caf\xe9"));
        // Under this locale "caf\xe9" is stored as "CAF\xc9", which find with the already
        // upper-cased key then reaches.
        results["caf\xe9"] = "latte";
        EXPECT_EQ(1u, results.size());
        EXPECT_NE(results.end(), results.find("CAF\xc9"));

        Event event;
        EventImpl::init_impl(event, Event::SUBSCRIBE, sample_id(), Error::NoError, results, {});
        // The event built under this locale shows the stored, upper-cased key. get_value and
        // has_value upper-case their arguments through the same facet, so mixed-case spellings
        // still match.
        EXPECT_EQ("CAF\xc9: latte", event.all_values());
        EXPECT_EQ("latte", event.get_value("caf\xe9"));
        EXPECT_TRUE(event.has_value("Caf\xe9"));
    }
    // Back under the classic locale the byte has no upper case, so the key no longer matches.
    EXPECT_EQ("CAF\xe9", ResultMap::to_upper("caf\xe9"));
    // The stored key was upper-cased once, at insertion, and is never recomputed. It stays
    // "CAF\xc9" while the lookup now yields "CAF\xe9".
    EXPECT_EQ(results.end(), results.find("caf\xe9"));
}

TEST(Event, shouldNameEveryCommandTypeAndNumberTheRest)
{
    const char* names[] = {"STOP", "AUTHENTICATE", "CONNECTION_CHANGED", "CONNECTION_RECOVERY", "CONNECT",
                           "DISCONNECT", "LOGIN", "SUBSCRIBE", "UNSUBSCRIBE", "REQUEST_FILE",
                           "SNAPSHOT_COMPLETE", "RECOVER", "RECOVERY_COMPLETE", "REQUEST_SNAPSHOT"};
    // Values 0 to 13 map to names in this order. STOP is 0, which is also the type of a default
    // Event.
    for (int type = 0; type < 14; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(names[type], Event::to_string(static_cast<Event::EventType>(type)));
    }
    // Out-of-range values, above or below, come back as their decimal number instead of a name.
    EXPECT_EQ("14", Event::to_string(static_cast<Event::EventType>(14)));
    EXPECT_EQ("-1", Event::to_string(static_cast<Event::EventType>(-1)));
}

TEST(Event, shouldStartEmpty)
{
    const Event event;
    EXPECT_EQ(Event::STOP, event.type());
    EXPECT_EQ(Error::NoError, event.error());
    // A default event has no id text at all, unlike one initialised with the nil uuid, which
    // prints as zeros.
    EXPECT_TRUE(event.id().empty());
    EXPECT_TRUE(event.all_values().empty());
    EXPECT_TRUE(event.get_value("Topic").empty());
    EXPECT_FALSE(event.has_value("Topic"));
}

TEST(Event, shouldFindResultsWhateverTheCaseOfTheKey)
{
    ResultMap results;
    results["Topic"] = "A|B|";
    const Event event = subscribe_event(results);
    for (const char* key : {"Topic", "topic", "TOPIC", "tOpIc"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ("A|B|", event.get_value(key));
        EXPECT_TRUE(event.has_value(key));
    }
}

TEST(Event, shouldNotAddAMissingKeyWhenLookingItUp)
{
    ResultMap results;
    results["DataMode"] = "RT";
    const Event event = subscribe_event(results);
    const std::string before = event.all_values();
    // get_value returns a reference, so a miss must hand back a long-lived empty string rather
    // than a temporary. The unchanged all_values shows this const lookup inserted nothing.
    const std::string& missing = event.get_value("Contents");
    EXPECT_TRUE(missing.empty());
    EXPECT_FALSE(event.has_value("Contents"));
    EXPECT_EQ(before, event.all_values());
    // Every miss shares the one empty string.
    EXPECT_EQ(&missing, &event.get_value("Filename"));
}

TEST(Event, shouldFillEveryFieldAndBuildTextsOnInit)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> results;
        std::string all_values;
    };
    // all_values lists each entry as KEY: value, joined by ", " in stored key order. So DataMode,
    // inserted second, is written first, and an empty value still keeps its key and colon.
    const Case cases[] = {
        {"no results", {}, ""},
        {"one result", {{"Topic", "A|B|"}}, "TOPIC: A|B|"},
        {"in key order", {{"Topic", "A|B|"}, {"DataMode", "RT"}}, "DATAMODE: RT, TOPIC: A|B|"},
        {"empty value", {{"Contents", ""}, {"Filename", "f.txt"}}, "CONTENTS: , FILENAME: f.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultMap results;
        for (const auto& [key, value] : c.results) results[key] = value;
        const Event event = subscribe_event(results);
        EXPECT_EQ(Event::SUBSCRIBE, event.type());
        EXPECT_EQ(Error(Error::TIMED_OUT, "Timed out in subscribe"), event.error());
        EXPECT_EQ(c.all_values, event.all_values());
        // This text follows from the bytes sample_id builds, set out in the usual 8-4-4-4-12
        // grouping.
        EXPECT_EQ("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", event.id());
    }
}

TEST(Event, shouldWriteTheNilIdAsZeros)
{
    Event event;
    EventImpl::init_impl(event, Event::LOGIN, boost::uuids::uuid{}, Error::NoError, ResultMap(), EventHandler());
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", event.id());
}

TEST(Event, shouldKeepCopiesIndependentOfTheirSource)
{
    ResultMap results;
    results["MessageCount"] = "42";
    auto source = std::make_unique<Event>(subscribe_event(results));
    const Event copy(*source);
    Event assigned;
    assigned = *source;
    // Both copies are read only after the source is destroyed, so none of their results, texts or
    // id may depend on it.
    source.reset();
    for (const Event* e : std::initializer_list<const Event*>{&copy, &assigned}) {
        EXPECT_EQ(Event::SUBSCRIBE, e->type());
        EXPECT_EQ("42", e->get_value("messagecount"));
        EXPECT_EQ("MESSAGECOUNT: 42", e->all_values());
        EXPECT_EQ("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", e->id());
        EXPECT_EQ("Timed out in subscribe", e->error().description());
    }
}

TEST(Event, shouldStayUnchangedWhenAssignedToItself)
{
    ResultMap results;
    results["Topic"] = "A|B|";
    Event event = subscribe_event(results);
    Event& alias = event;
    // Assigning an event to itself through a reference must keep its type, results, all_values
    // text and error.
    event = alias;
    EXPECT_EQ(Event::SUBSCRIBE, event.type());
    EXPECT_EQ("A|B|", event.get_value("TOPIC"));
    EXPECT_EQ("TOPIC: A|B|", event.all_values());
    EXPECT_EQ(Error::TIMED_OUT, event.error().code());
}

TEST(Event, shouldRunItsCallbackWithClosureOnlyWhenSet)
{
    struct Seen {
        int calls = 0;
        const Event* event = nullptr;
    } seen;
    EventHandler handler;
    // The closure arrives as void*, so the callback casts it back to the Seen it was set to.
    // Recording &e checks that the callback receives the event itself.
    handler.callback = [](const Event& e, void* closure) {
        auto* s = static_cast<Seen*>(closure);
        ++s->calls;
        s->event = &e;
    };
    handler.closure = &seen;
    const Event with_callback = subscribe_event(ResultMap(), handler);
    EventImpl::execute_handler(with_callback);
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(&with_callback, seen.event);

    const Event without_callback = subscribe_event(ResultMap());
    // This event carries no callback, so execute_handler must do nothing and the count stays at 1.
    EventImpl::execute_handler(without_callback);
    EXPECT_EQ(1, seen.calls);
}

// The engine hands events to its event thread; a move must take the record over without
// copying results or texts, and leave the source reading as an empty event.
TEST(Event, shouldHandItsRecordOverWhenMovedAndLeaveTheSourceEmpty)
{
    static_assert(std::is_nothrow_move_constructible_v<Event>);
    static_assert(std::is_nothrow_move_assignable_v<Event>);
    ResultMap results;
    results["Contents"] = std::string(200, 'c');
    Event source = subscribe_event(results);
    // A 200-character value lies outside any short-string buffer. Finding the same data pointers
    // for the value and for all_values after each move shows the record was moved, not copied.
    const char* contents = source.get_value("Contents").data();
    const char* all = source.all_values().data();

    Event constructed(std::move(source));
    EXPECT_EQ(contents, constructed.get_value("Contents").data());
    EXPECT_EQ(all, constructed.all_values().data());
    Event assigned;
    assigned = std::move(constructed);
    EXPECT_EQ(contents, assigned.get_value("CONTENTS").data());
    EXPECT_EQ(Event::SUBSCRIBE, assigned.type());
    EXPECT_EQ("Timed out in subscribe", assigned.error().description());
    EXPECT_EQ("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", assigned.id());

    struct Seen {
        int calls = 0;
    } seen;
    EventHandler handler;
    handler.callback = [](const Event&, void* closure) { ++static_cast<Seen*>(closure)->calls; };
    handler.closure = &seen;
    for (Event* moved_from : {&source, &constructed}) {
        EXPECT_EQ(Event::STOP, moved_from->type());
        EXPECT_EQ(Error::NoError, moved_from->error());
        // A moved-from event reads as a default one: its id is empty text rather than the nil
        // uuid's zeros, and lookups find nothing.
        EXPECT_EQ("", moved_from->id());
        EXPECT_EQ("", moved_from->all_values());
        EXPECT_EQ("", moved_from->get_value("Contents"));
        EXPECT_FALSE(moved_from->has_value("Contents"));
        // execute_handler must be callable on a moved-from event. seen.calls stays 0 because no
        // event so far was given this handler.
        EventImpl::execute_handler(*moved_from);
        const Event copy(*moved_from);
        EXPECT_EQ(Event::STOP, copy.type());
        Event target = subscribe_event(results);
        target = *moved_from;
        EXPECT_EQ("", target.all_values());
    }
    EXPECT_EQ(0, seen.calls);

    // A moved-from event can be filled or assigned again.
    EventImpl::init_impl(source, Event::LOGIN, boost::uuids::uuid{}, Error::NoError, results, handler);
    EXPECT_EQ(Event::LOGIN, source.type());
    EXPECT_EQ(std::string(200, 'c'), source.get_value("contents"));
    // The moved-from source was refilled through init_impl like a fresh event, this time with the
    // handler, so execute_handler now raises the count to 1.
    EventImpl::execute_handler(source);
    EXPECT_EQ(1, seen.calls);
    constructed = source;
    EXPECT_EQ(Event::LOGIN, constructed.type());
    Event& alias = constructed;
    // A self-move through a reference must leave the LOGIN event as it was.
    constructed = std::move(alias);
    EXPECT_EQ(Event::LOGIN, constructed.type());
}
