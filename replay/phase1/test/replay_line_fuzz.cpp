// Fuzz target: a recorded line that the one-pass conversion takes must come out exactly as the
// document path makes it (same topic, same message bytes), and the document path must convert
// it without a log line; the one pass itself never logs. Any difference aborts.

#include "md_message_reader.h"
#include "white_list.h"

#include <MD_Message.h>
#include <MD_mInt.h>

#include <rapidjson/document.h>

#include <tickwire_test_log.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The bundled field map and white list: the field types and names a recording really has.
struct Resources {
    Resources()
    {
        const std::string data = TICKWIRE_SOURCE_DIR "/data/";
        if (!replay::MDMessageReader::set_field_map((data + "sample_field_map.txt").c_str()) ||
            !replay::m_white_list.load_file((data + "sample_white_list.xml").c_str())) {
            std::fprintf(stderr, "fuzz_replay_line: cannot load the sample field map or white list\n");
            std::abort();
        }
    }
};

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_replay_line: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Resources resources;
    // Collects what both paths log, so that a run prints nothing of its own.
    static tickwire_test::LogRecorder log;
    const std::string line(reinterpret_cast<const char*>(data), size);
    MD::MD_Message::Allocator alloc;

    log.clear();
    std::string document_topic;
    std::string document_bytes;
    bool document_built = false;
    {
        std::string text = line;
        rapidjson::Document json;
        json.ParseInsitu<rapidjson::kParseIterativeFlag>(text.data());
        const bool parsed = line.find('\0') == std::string::npos && !json.HasParseError();
        if (parsed && replay::MDMessageReader::build_topic(json, document_topic)) {
            std::unique_ptr<MD::MD_Message> msg = std::make_unique<MD::mInt>(alloc);
            document_built = replay::MDMessageReader::create_md_message(json, msg);
            if (document_built)
                document_bytes.assign(reinterpret_cast<const char*>(msg->getBinary()),
                                      msg->getSize());
        }
    }
    const bool document_logged = !log.snapshot().empty();

    log.clear();
    std::string topic;
    MD::mInt msg(alloc);
    const bool flat = replay::MDMessageReader::convert_flat(line, msg, topic);
    if (!log.snapshot().empty())
        fail("the one pass logged");
    if (!flat)
        return 0;
    if (!document_built)
        fail("the one pass took a line the document path refuses");
    if (document_logged)
        fail("the one pass took a line whose document conversion logs");
    if (topic != document_topic)
        fail("the topics differ");
    if (document_bytes != std::string(reinterpret_cast<const char*>(msg.getBinary()), msg.getSize()))
        fail("the message bytes differ");
    return 0;
}
