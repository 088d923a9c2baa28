/*
 * Tests the routing of parsed server messages: a broadcast parser builds each multipart, and a
 * demux hands the result to a handler map keyed by streaming type. Frames are built by hand and
 * fed through the demux's parser, and the fixture records what each handler receives. Typed
 * registration casts the shared base pointer to the registered class before calling the handler.
 * Further tests cover the default handler, replacing a handler, cast failures, exceptions, failure
 * callbacks, and a parser that outlives its demux.
 */
#include "private/MessageHandlerMap.h"

#include "ServerMessageFrames.h"

#include <gtest/gtest.h>
#include <zmq_addon.hpp>

#include <stdexcept>

using namespace Korvane::Datafeed;
using namespace Korvane::Datafeed::ServerMessages;
using namespace server_message_test;

namespace {

using Demux = MessageDemux<zmq::multipart_t&, StreamingType, std::shared_ptr<ServerMessage>>;
using HandlerMap = BroadcastMessageHandlerMap<StreamingType>;

// A snapshot image whose topic is the one-time topic followed by "|A|"; the first test expects its
// last frame back from get_message_binary.
zmq::multipart_t snapshot_update()
{
    return multipart({std::string(ONE_TIME_TOPIC) + "|A|", header(0x11), request_id_bytes(),
                      "subject", "\x06image"});
}

// A completion whose last frame, bytes 3,0,0,0, is read as a message count of 3, as the
// channel-completion test checks.
zmq::multipart_t snapshot_complete()
{
    return multipart({ONE_TIME_TOPIC, header(0x12), request_id_bytes(), ONE_TIME_TOPIC,
                      bytes({3, 0, 0, 0})});
}

// The last frame becomes the error text that get_error_message returns.
zmq::multipart_t snapshot_error()
{
    return multipart({ONE_TIME_TOPIC, header(0x13), request_id_bytes(), ONE_TIME_TOPIC, "denied"});
}

// Wired as the out-of-band snapshot channel wires it: images to one handler, both final
// messages to another, anything else to the default handler.
class SnapshotDemuxTest : public ::testing::Test {
protected:
    // Both final-message keys push into the same vector, so finals keeps the order the messages
    // were fed in. Each on_type_ptr_cast returns the map, which lets the registrations chain.
    SnapshotDemuxTest()
    {
        // Receives any type with no entry in handlers; most tests expect it to stay empty.
        map->default_handler = [this](std::shared_ptr<ServerMessage>& m) { unhandled.push_back(m); };
        // Images are only read, so their handler takes the const class.
        map->on_type_ptr_cast<const SnapshotUpdate>(
               SNAPSHOT_UPDATE,
               [this](const std::shared_ptr<const SnapshotUpdate>& m) { updates.push_back(m); })
            .on_type_ptr_cast<FinalSnapshotMessage>(
                SNAPSHOT_COMPLETE,
                [this](const std::shared_ptr<FinalSnapshotMessage>& m) { finals.push_back(m); })
            .on_type_ptr_cast<FinalSnapshotMessage>(
                SNAPSHOT_ERROR,
                [this](const std::shared_ptr<FinalSnapshotMessage>& m) { finals.push_back(m); });
        // The map is complete before the demux is made from it and the parser. Once the demux is
        // reset, parsing through the parser reaches none of these handlers, as the last fixture
        // tests check.
        demux = std::make_shared<Demux>(parser, map);
    }

    // get_parser returns the same object as the parser field, so on_failure set on parser applies
    // to messages fed here.
    void feed(zmq::multipart_t message) { demux->get_parser()->parse(message); }
    // Through the parser alone, as a holder of the parser that outlives the demux would.
    void feed_parser(zmq::multipart_t message) { parser->parse(message); }

    // Declared first, so it is built before the parser and map and is destroyed after them,
    // capturing every error line they log.
    LogCapture log;
    std::shared_ptr<BroadcastMessageParser> parser = std::make_shared<BroadcastMessageParser>(STREAMING);
    std::shared_ptr<HandlerMap> map = std::make_shared<HandlerMap>();
    std::shared_ptr<Demux> demux;

    // Holds const pointers because the image handler is registered for const SnapshotUpdate.
    std::vector<std::shared_ptr<const SnapshotUpdate>> updates;
    std::vector<std::shared_ptr<FinalSnapshotMessage>> finals;
    std::vector<std::shared_ptr<ServerMessage>> unhandled;
};

} // namespace

TEST_F(SnapshotDemuxTest, shouldHandEachSnapshotMessageToTheHandlerOfItsType)
{
    feed(snapshot_update());
    feed(snapshot_complete());
    feed(snapshot_error());

    ASSERT_EQ(1u, updates.size());
    ASSERT_NE(nullptr, updates[0]);
    // The image bytes come back unchanged, including the leading byte 0x06.
    EXPECT_EQ("\x06image", updates[0]->get_message_binary().to_string());

    ASSERT_EQ(2u, finals.size());
    EXPECT_EQ(SNAPSHOT_COMPLETE, finals[0]->get_type());
    // A dynamic cast checks that the concrete class is SnapshotComplete, not just that the type
    // key matches.
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<SnapshotComplete>(finals[0]));
    EXPECT_EQ(SNAPSHOT_ERROR, finals[1]->get_type());
    EXPECT_EQ("denied", std::dynamic_pointer_cast<SnapshotError>(finals[1])->get_error_message());

    EXPECT_TRUE(unhandled.empty());
    // Routing to a registered typed handler logs no errors.
    EXPECT_TRUE(log.take_errors().empty());
}

TEST_F(SnapshotDemuxTest, shouldCallOnlyTheFailureCallbackForARejectedMultipart)
{
    std::vector<size_t> failed;
    // Records each rejected multipart's frame count, so the expected {3, 1} shows one call per
    // message, in feed order.
    parser->on_failure = [&failed](zmq::multipart_t& m) { failed.push_back(m.size()); };

    feed(multipart({"TOPIC|", header(0x10), "market data"})); // a live update: not built
    feed(multipart({"TOPIC|"}));                              // no header

    EXPECT_EQ((std::vector<size_t>{3, 1}), failed);
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(finals.empty());
    EXPECT_TRUE(unhandled.empty());
}

// With on_failure left at its default, a rejected message reaches no handler and nothing else
// fails.
TEST_F(SnapshotDemuxTest, shouldDoNothingMoreOnFailureByDefault)
{
    feed(multipart({"TOPIC|", header(0x10), "market data"}));
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(SnapshotDemuxTest, shouldSendAKeyWithoutHandlerToTheDefaultHandler)
{
    // handlers is a keyed container; with the key removed, the message falls through to
    // default_handler.
    map->handlers.erase(SNAPSHOT_ERROR);
    feed(snapshot_error());
    ASSERT_EQ(1u, unhandled.size());
    EXPECT_EQ(SNAPSHOT_ERROR, unhandled[0]->get_type());
    EXPECT_TRUE(finals.empty());
}

TEST_F(SnapshotDemuxTest, shouldKeepOnlyTheLastHandlerRegisteredForAKey)
{
    std::vector<std::shared_ptr<FinalSnapshotMessage>> second;
    // Registering again for SNAPSHOT_COMPLETE replaces the fixture's handler, so only the new one
    // is called.
    map->on_type_ptr_cast<FinalSnapshotMessage>(
        SNAPSHOT_COMPLETE,
        [&second](const std::shared_ptr<FinalSnapshotMessage>& m) { second.push_back(m); });
    feed(snapshot_complete());
    EXPECT_TRUE(finals.empty());
    EXPECT_EQ(1u, second.size());
}

TEST_F(SnapshotDemuxTest, shouldLogAndDropAMessageOfAnotherClassThanRegistered)
{
    // The completion is not a SnapshotUpdate, so the cast fails. The message is dropped and one
    // error naming both pointer types is logged, with no exception.
    map->on_type_ptr_cast<SnapshotUpdate>(
        SNAPSHOT_COMPLETE,
        [this](const std::shared_ptr<SnapshotUpdate>& m) { updates.push_back(m); });
    feed(snapshot_complete());
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ((std::vector<std::string>{"Failed to cast "
                                        "std::shared_ptr<Korvane::Datafeed::ServerMessage> to "
                                        "std::shared_ptr<Korvane::Datafeed::SnapshotUpdate>"}),
              log.take_errors());
}

TEST_F(SnapshotDemuxTest, shouldThrowBadFunctionCallWithoutDefaultHandler)
{
    // An empty std::function is called for the unmatched key, and its std::bad_function_call
    // leaves parse uncaught.
    map->default_handler = nullptr;
    map->handlers.erase(SNAPSHOT_UPDATE);
    EXPECT_THROW(feed(snapshot_update()), std::bad_function_call);
}

TEST_F(SnapshotDemuxTest, shouldLetAHandlersExceptionReachTheDriver)
{
    map->on_type_ptr_cast<FinalSnapshotMessage>(
        SNAPSHOT_ERROR,
        [](const std::shared_ptr<FinalSnapshotMessage>&) { throw std::runtime_error("handler"); });
    // The demux does not catch exceptions from handlers, so they reach the caller of parse.
    EXPECT_THROW(feed(snapshot_error()), std::runtime_error);
}

// As the out-of-band snapshot channel does: the final message is completed with the count on
// the channel's thread, then handed on read-only to whoever waits for it elsewhere.
TEST_F(SnapshotDemuxTest, shouldLetTheChannelCompleteAFinalMessageBeforeHandingItOnReadOnly)
{
    std::vector<std::shared_ptr<const ServerMessage>> handed_on;
    const std::function<void(const std::shared_ptr<const ServerMessage>&)> server_message_callback =
        [&handed_on](const std::shared_ptr<const ServerMessage>& m) { handed_on.push_back(m); };
    map->on_type_ptr_cast<FinalSnapshotMessage>(
        SNAPSHOT_COMPLETE, [&server_message_callback](const std::shared_ptr<FinalSnapshotMessage>& m) {
            m->set_actual_message_count(3);
            server_message_callback(m);
        });
    feed(snapshot_complete());
    ASSERT_EQ(1u, handed_on.size());
    const auto complete = std::dynamic_pointer_cast<const SnapshotComplete>(handed_on[0]);
    ASSERT_NE(nullptr, complete);
    // Both counts are 3: one set by the handler, the other read from the frame bytes 3,0,0,0.
    EXPECT_EQ(3u, complete->get_actual_message_count());
    EXPECT_EQ(3u, complete->get_message_count());
}

TEST_F(SnapshotDemuxTest, shouldLeaveAParserThatOutlivesItsDemuxDoingNothingOnSuccess)
{
    // After the reset, only the parser is left to receive messages.
    demux.reset();
    feed_parser(snapshot_update());
    feed_parser(snapshot_complete());
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(finals.empty());
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(SnapshotDemuxTest, shouldKeepAnOnSuccessReplacedAfterTheDemuxWasMade)
{
    std::vector<std::shared_ptr<ServerMessage>> own;
    // Set after the demux was made, so this callback replaces whatever the demux installed and
    // still works once the demux is gone.
    parser->on_success = [&own](std::shared_ptr<ServerMessage>& m) { own.push_back(m); };
    demux.reset();
    feed_parser(snapshot_update());
    EXPECT_EQ(1u, own.size());
    EXPECT_TRUE(updates.empty());
}

TEST(MessageHandlerMap, shouldPassANullMessageToATypedHandlerAsNull)
{
    HandlerMap map;
    bool called = false;
    map.on_type_ptr_cast<SnapshotUpdate>(SNAPSHOT_UPDATE,
                                         [&called](const std::shared_ptr<SnapshotUpdate>& m) {
                                             called = true;
                                             EXPECT_EQ(nullptr, m);
                                         });
    std::shared_ptr<ServerMessage> none;
    // Calls the stored wrapper directly with an empty pointer. The cast of a null pointer is null,
    // and the handler is still called.
    map.handlers.at(SNAPSHOT_UPDATE)(none);
    EXPECT_TRUE(called);
}

TEST(MessageHandlerMap, shouldShareOwnershipWithTheCastPointer)
{
    HandlerMap map;
    std::shared_ptr<SnapshotComplete> kept;
    map.on_type_ptr_cast<SnapshotComplete>(
        SNAPSHOT_COMPLETE, [&kept](const std::shared_ptr<SnapshotComplete>& m) { kept = m; });
    std::shared_ptr<ServerMessage> message = std::make_shared<SnapshotComplete>();
    EXPECT_EQ(SNAPSHOT_COMPLETE, map.get_type(message));
    map.handlers.at(SNAPSHOT_COMPLETE)(message);
    EXPECT_EQ(message.get(), kept.get());
    // The count is 2 because the dynamic_pointer_cast result shares ownership with message; the
    // temporary cast pointer is released after the call, leaving only kept.
    EXPECT_EQ(2, message.use_count()); // the message and the handler's copy
}

TEST(MessageParser, shouldDoNothingWithDefaultCallbacks)
{
    BroadcastMessageParser parser(CONTROL);
    auto good = multipart({header(0x1F), request_id_bytes()});
    // do_parse returns a success flag and the built message without invoking any callback; a
    // header of type 0x1F with a request id becomes a Heartbeat.
    const auto parsed = parser.do_parse(good);
    EXPECT_TRUE(parsed.first);
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<Heartbeat>(parsed.second));
    // parse with default callbacks must not throw or log on success.
    parser.parse(good);

    LogCapture log;
    auto bad = multipart({header(0x1F)});
    // A header alone is refused, giving false with a null message.
    const auto refused = parser.do_parse(bad);
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(nullptr, refused.second);
    parser.parse(bad);
    // Each of do_parse and parse logs one error for the bad multipart, giving 2 in total.
    EXPECT_EQ(2u, log.take_errors().size()); // build's own line, once per parse
}
