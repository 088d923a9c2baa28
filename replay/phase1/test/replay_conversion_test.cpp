// Record conversion: recorded JSON lines into topics and mInt messages, the field map and white
// list they are checked against, date-time texts and number texts.

#include "date_time_convertor.h"
#include "md_message_reader.h"
#include "qmx_tools.h"
#include "replay_messages.h"
#include "replay_test_support.h"
#include "white_list.h"

#include "../src/number_text.h"

#include <MD_FieldMap.h>
#include <MD_Message.h>
#include <MD_TypeMap.h>
#include <MD_mInt.h>

#include <rapidjson/document.h>

#include <boost/lexical_cast.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using replay_test::LogLine;
using replay_test::LogRecorder;
using replay_test::TempDir;
using replay_test::WorkingDirectory;
using ::testing::HasSubstr;

// The what() text of boost::bad_lexical_cast. The conversion logs it as the reason a number text
// was refused.
const char* const BAD_CAST =
    "bad lexical cast: source type value could not be interpreted as target";

// One field of every type the conversion reads, two it does not, and one left off the
// selective white list.
const char* const FIELD_MAP = "VENDOR_SYMBOL 2 STRING\n"
                              "ISO_CODE 3 STRING\n"
                              "SECURITY_TYPE 4 STRING\n"
                              "PRODUCT 5 INT\n"
                              "QVD_SEQ_NUM 6 INT64\n"
                              "C_CHAR 10 CHAR\n"
                              "I_INT 11 INT\n"
                              "F_FLOAT 12 FLOAT\n"
                              "D_DOUBLE 13 DOUBLE\n"
                              "S_STRING 14 STRING\n"
                              "B_BUFFER 15 BUFFER\n"
                              "L_INT64 16 INT64\n"
                              "DT_DATETIME 17 DATETIME\n"
                              "E_EPOCH 18 EPOCH_NSEC\n"
                              "H_SHORT 19 SHORT\n"
                              "U_UINT 20 UINT\n"
                              "A_NAME_LONGER_THAN_FIFTEEN 21 INT\n"
                              "N_NOT_LISTED 22 STRING\n";

// One Entry per code, named F followed by the code. An empty vector gives a list without entries,
// and the tests below show that such a list admits every field of the map.
std::string white_list_xml(const std::vector<int>& codes)
{
    std::string xml = "<WhiteList><FieldDefinition>";
    for (const int code : codes)
        xml += "<Entry><Code>" + std::to_string(code) + "</Code><Name>F" + std::to_string(code) +
               "</Name></Entry>";
    return xml + "</FieldDefinition></WhiteList>";
}

// Every field but N_NOT_LISTED and the topic members.
const std::vector<int> SELECTED = {6, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};

// Each test gets a temporary directory holding the field map and two white lists. The map and the
// selective list are loaded into the conversion's shared state.
class ReplayConversionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir.write("fields.txt", FIELD_MAP);
        m_dir.write("selected.xml", white_list_xml(SELECTED));
        m_dir.write("empty.xml", white_list_xml({}));
        // Loads the map through the same call the driver uses. An ASSERT failure here ends SetUp,
        // and gtest then skips the test body.
        ASSERT_TRUE(replay::MDMessageReader::set_field_map(path("fields.txt").c_str()));
        use_white_list("selected.xml");
        // The lines logged while loading are cleared, so each case's problem list only holds what
        // its conversion logged.
        m_log.clear();
    }
    // Releases the loaded resources, so the next test loads its own.
    void TearDown() override { replay::MDMessageReader::destroy_resources(); }

    std::string path(const std::string& name) const { return (m_dir.path() / name).string(); }
    // Loads into replay::m_white_list, which every later conversion in the test reads. Switching
    // lists therefore changes how all following lines convert.
    void use_white_list(const std::string& name)
    {
        ASSERT_TRUE(replay::m_white_list.load_file(path(name).c_str()));
    }

    TempDir m_dir;
    LogRecorder m_log;
};

using Fields = std::vector<std::pair<uint16_t, std::string>>;

// A field's value as text, read by the field map's type.
std::string value_text(const MD::MD_Message& msg, uint16_t id)
{
    // Reads a field with the getter for the type the field map gives its id. Float and double are
    // printed with 9 and 17 significant digits, enough for distinct values to print distinctly,
    // yet 1.5 still prints as "1.5" and -2.25e3 as "-2250". A date-time prints as its two ints,
    // for example "20170307 93005000". Types the conversion never writes, such as SHORT, print
    // "?".
    const MD::MD_FieldMap& fm = MD::MD_FieldMap::instance();
    std::ostringstream os;
    switch (fm.findById(id)->type) {
    case MD::DATATYPES::CHAR: {
        char v = 0;
        msg.getChar(id, v);
        os << v;
        break;
    }
    case MD::DATATYPES::INT: {
        int v = 0;
        msg.getInt(id, v);
        os << v;
        break;
    }
    case MD::DATATYPES::INT64: {
        int64_t v = 0;
        msg.getInt64(id, v);
        os << v;
        break;
    }
    case MD::DATATYPES::FLOAT: {
        float v = 0;
        msg.getFloat(id, v);
        os << std::setprecision(9) << v;
        break;
    }
    case MD::DATATYPES::DOUBLE: {
        double v = 0;
        msg.getDouble(id, v);
        os << std::setprecision(17) << v;
        break;
    }
    case MD::DATATYPES::STRING: {
        std::string v;
        msg.getString(id, v);
        os << v;
        break;
    }
    case MD::DATATYPES::BUFFER: {
        MD::MD_Message::Buffer v;
        msg.getBuffer(id, v);
        // Buffers may hold NUL or control bytes, so the string is built from the size rather than
        // read up to a NUL.
        os << std::string(static_cast<const char*>(v.ptr), v.size);
        break;
    }
    case MD::DATATYPES::DATETIME: {
        MD::MD_DateTime v;
        msg.getDateTime(id, v);
        os << v.date() << ' ' << v.time();
        break;
    }
    case MD::DATATYPES::EPOCH_NSEC: {
        MD::MD_EpochNS v;
        msg.getEpochNS(id, v);
        // Epoch nanoseconds print as a signed 64-bit count, so a wrapped value shows as -1.
        os << static_cast<int64_t>(v.get());
        break;
    }
    default:
        os << "?";
    }
    return os.str();
}

// What convert found: whether the conversion succeeded, the topic frame, and each field as an id
// and its printed value, in message order.
struct Converted {
    bool ok = false;
    std::string topic;
    Fields fields;
};

// Runs one line through MessageFiltered::from_raw, as a Filter thread does, and reads back
// the frames it made.
Converted convert(const std::string& line)
{
    // The index the raw message carries. It must come back unchanged in the filtered message's
    // index frame.
    constexpr unsigned INDEX = 5;
    replay::MessageRaw raw(line, INDEX);
    replay::MessageFiltered filtered;
    MD::MD_Message::Allocator alloc;
    Converted out;
    // from_raw builds the filtered frames from the raw message's frames, allocating the message
    // through alloc.
    out.ok = filtered.from_raw(raw.message(), alloc);
    const zmq::multipart_t& frames = filtered.message();
    if (!out.ok) {
        // On failure, only the header frame may be left.
        EXPECT_EQ(frames.size(), 1u) << "a failed conversion must leave the header alone";
        return out;
    }
    EXPECT_EQ(frames.size(), static_cast<size_t>(replay::MessageFiltered::COUNT));
    unsigned index = 0;
    EXPECT_TRUE(replay::MessageFiltered::index(frames, index));
    EXPECT_EQ(index, INDEX);
    // The SUBJECT frame holds the topic text, as in "1|EQ|US|ACMX|".
    out.topic = frames[replay::MessageFiltered::SUBJECT].to_string();
    const zmq::message_t& bytes = frames[replay::MessageFiltered::MD_MSG];
    EXPECT_GE(bytes.size(), 1u);
    // The encoded message starts with a 6, which the file calls the mInt encoding.
    EXPECT_EQ(bytes.data<uint8_t>()[0], 6) << "mInt encoding";
    // The bytes are rebuilt into a message, so the fields are read back exactly as a subscriber
    // would decode them.
    const auto msg = MD::MD_Message::createFromBytes(bytes.data<uint8_t>(),
                                                     static_cast<uint32_t>(bytes.size()));
    if (msg == nullptr) {
        ADD_FAILURE() << "message bytes do not rebuild";
        return out;
    }
    std::vector<uint16_t> ids;
    // The ids come back in the order the fields were added, which the cases expect to follow the
    // order of the JSON members.
    msg->get_field_ids(ids);
    for (const uint16_t id : ids)
        out.fields.emplace_back(id, value_text(*msg, id));
    return out;
}

// The ERROR and WARN lines, in order.
std::vector<std::string> problems(const LogRecorder& log)
{
    // Keeps only error and warning lines, in order, each prefixed with its level. INFO and DEBUG
    // lines do not affect the cases.
    std::vector<std::string> out;
    for (const LogLine& line : log.snapshot()) {
        if (line.level == vorn::VORN_LOG_ERROR)
            out.push_back("ERROR " + line.text);
        else if (line.level == vorn::VORN_LOG_WARN)
            out.push_back("WARN " + line.text);
    }
    return out;
}

std::string topic_members(const std::string& product = "1")
{
    // With the default product the topic is "1|EQ|US|ACMX|": product, security type, ISO code and
    // vendor symbol, each followed by a bar.
    return R"("PRODUCT":")" + product +
           R"(","SECURITY_TYPE":"EQ","ISO_CODE":"US","VENDOR_SYMBOL":"ACMX")";
}

std::string line_with(const std::string& members)
{
    // The topic members come first. An empty members string adds no comma, so the result is still
    // valid JSON.
    return "{" + topic_members() + (members.empty() ? "" : "," + members) + "}";
}

std::string conversion_error(const std::string& name, const std::string& value, int type,
                             const std::string& reason = BAD_CAST)
{
    // The exact error line for a field value that does not convert. The type number is the typeid
    // the log prints, as 2 for I_INT in the cases below.
    return "ERROR Error converting " + name + " with value " + value + " to typeid " +
           std::to_string(type) + ": " + reason;
}

std::string unable_to_add(const std::string& name)
{
    // The warning that follows every field the message did not take, whatever the reason.
    return "WARN Unable to add " + name + " to md_message";
}

// One line and what it must produce: success, topic, fields in order, and every error and warning
// in order.
struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::string topic;
    Fields fields;
    std::vector<std::string> problems; // every ERROR and WARN line, in order
};

TEST_F(ReplayConversionTest, shouldConvertEachLineIntoItsTopicAndFieldsOrReportWhyNot)
{
    // Longer than a string field takes. The one-pass test below shows 254 bytes is the most.
    const std::string long_text(300, 'x');
    // 65536 + 5 bytes: a 16-bit length would wrap to 5.
    const std::string huge_text(65541, 'y');
    // In the first case PRODUCT "+07" becomes 7 in the topic, and the topic parts keep their case.
    // C_CHAR "xyz" keeps only "x". D_DOUBLE "-2.25e3" reads back as -2250. "Tue Mar 07 09:30:05
    // 2017" becomes date 20170307 and time 93005000 (hhmmss followed by three zeros). A repeated
    // member keeps its first value and warns about the second. "18446744073709551615" for an INT64
    // and "-1" for an epoch both read back as -1. A text above 65535 bytes is refused before any
    // 16-bit length could wrap it.
    const std::vector<Case> cases = {
        {"every value type",
         R"({"PRODUCT":"+07","SECURITY_TYPE":"eq","ISO_CODE":"US","VENDOR_SYMBOL":"acmx",)"
         R"("QVD_SEQ_NUM":"12","C_CHAR":"xyz","I_INT":"-42","F_FLOAT":"1.5","D_DOUBLE":"-2.25e3",)"
         R"("S_STRING":"hello world","B_BUFFER":"raw\u0001bytes","L_INT64":"-9000000000",)"
         R"("DT_DATETIME":"Tue Mar 07 09:30:05 2017","E_EPOCH":"1700000000000000001",)"
         R"("A_NAME_LONGER_THAN_FIFTEEN":"+5"})",
         true, "7|eq|US|acmx|",
         {{6, "12"}, {10, "x"}, {11, "-42"}, {12, "1.5"}, {13, "-2250"}, {14, "hello world"},
          {15, "raw\x01" "bytes"}, {16, "-9000000000"}, {17, "20170307 93005000"},
          {18, "1700000000000000001"}, {21, "5"}},
         {}},
        {"fields in the order of the members",
         line_with(R"("I_INT":"1","C_CHAR":"c","QVD_SEQ_NUM":"3")"), true, "1|EQ|US|ACMX|",
         {{11, "1"}, {10, "c"}, {6, "3"}}, {}},
        {"a line without fields of the white list", line_with(""), true, "1|EQ|US|ACMX|", {}, {}},
        {"negative product", "{" + topic_members("-5") + "}", true, "-5|EQ|US|ACMX|", {}, {}},
        {"product with leading zeros", "{" + topic_members("0042") + "}", true, "42|EQ|US|ACMX|",
         {}, {}},
        {"unknown and unlisted members are skipped silently",
         line_with(R"("NOT_A_FIELD":"1","N_NOT_LISTED":"x","I_INT":"2")"), true, "1|EQ|US|ACMX|",
         {{11, "2"}}, {}},
        {"empty topic parts and delimiters inside are taken as they stand",
         R"({"PRODUCT":"3","SECURITY_TYPE":"","ISO_CODE":"G|B","VENDOR_SYMBOL":"a b"})", true,
         "3||G|B|a b|", {}, {}},
        {"white space around the object",
         "  \t" + line_with(R"("I_INT":"8")") + " \r\n", true, "1|EQ|US|ACMX|", {{11, "8"}}, {}},
        {"an int with a trailing blank costs only that field",
         line_with(R"("I_INT":"42 ","C_CHAR":"z")"), true, "1|EQ|US|ACMX|", {{10, "z"}},
         {conversion_error("I_INT", "42 ", 2), unable_to_add("I_INT")}},
        {"bad numbers",
         line_with(R"("I_INT":"2147483648","F_FLOAT":"1e","D_DOUBLE":"1.5.2",)"
                   R"("L_INT64":"18446744073709551616","E_EPOCH":"-","QVD_SEQ_NUM":"0x10")"),
         true, "1|EQ|US|ACMX|", {},
         {conversion_error("I_INT", "2147483648", 2), unable_to_add("I_INT"),
          conversion_error("F_FLOAT", "1e", 4), unable_to_add("F_FLOAT"),
          conversion_error("D_DOUBLE", "1.5.2", 5), unable_to_add("D_DOUBLE"),
          conversion_error("L_INT64", "18446744073709551616", 19), unable_to_add("L_INT64"),
          conversion_error("E_EPOCH", "-", 22), unable_to_add("E_EPOCH"),
          conversion_error("QVD_SEQ_NUM", "0x10", 19), unable_to_add("QVD_SEQ_NUM")}},
        {"64-bit values wrap as unsigned texts do",
         line_with(R"("L_INT64":"18446744073709551615","E_EPOCH":"-1","QVD_SEQ_NUM":"+3")"),
         true, "1|EQ|US|ACMX|", {{16, "-1"}, {18, "-1"}, {6, "3"}}, {}},
        {"float texts", line_with(R"("F_FLOAT":"-INF","D_DOUBLE":".5e1")"), true,
         "1|EQ|US|ACMX|", {{12, "-inf"}, {13, "5"}}, {}},
        {"an empty char is not added", line_with(R"("C_CHAR":"")"), true, "1|EQ|US|ACMX|", {},
         {unable_to_add("C_CHAR")}},
        {"a repeated member keeps its first value",
         line_with(R"("I_INT":"1","I_INT":"2")"), true, "1|EQ|US|ACMX|", {{11, "1"}},
         {unable_to_add("I_INT")}},
        {"types that are not read from lines", line_with(R"("H_SHORT":"1","U_UINT":"2")"), true,
         "1|EQ|US|ACMX|", {}, {unable_to_add("H_SHORT"), unable_to_add("U_UINT")}},
        {"a string the message cannot hold", line_with(R"("S_STRING":")" + long_text + "\""),
         true, "1|EQ|US|ACMX|", {}, {unable_to_add("S_STRING")}},
        {"a text whose length does not fit 16 bits",
         line_with(R"("B_BUFFER":")" + huge_text + R"(","S_STRING":")" + huge_text + "\""), true,
         "1|EQ|US|ACMX|", {},
         {conversion_error("B_BUFFER", huge_text, 14, "text longer than 65535 bytes"),
          unable_to_add("B_BUFFER"),
          conversion_error("S_STRING", huge_text, 6, "text longer than 65535 bytes"),
          unable_to_add("S_STRING")}},
        {"a date-time with a one-digit day",
         line_with(R"("DT_DATETIME":"Tue Mar 7 09:30:05 2017")"), true, "1|EQ|US|ACMX|", {},
         {"ERROR Date time Tue Mar 7 09:30:05 2017 failure to parse for format "
          "%a %b %d %H:%M:%S %Y",
          unable_to_add("DT_DATETIME")}},
        {"a date-time before 1900 costs only that field",
         line_with(R"("DT_DATETIME":"Tue Mar 07 09:30:05 1899","I_INT":"3")"), true,
         "1|EQ|US|ACMX|", {{11, "3"}},
         {conversion_error("DT_DATETIME", "Tue Mar 07 09:30:05 1899", 20,
                           "Invalid year. Must be between 1900 and 2155"),
          unable_to_add("DT_DATETIME")}},
        {"a date-time after 2155 costs only that field",
         line_with(R"("DT_DATETIME":"Sat Jan 01 00:00:00 2156")"), true, "1|EQ|US|ACMX|", {},
         {conversion_error("DT_DATETIME", "Sat Jan 01 00:00:00 2156", 20,
                           "Invalid year. Must be between 1900 and 2155"),
          unable_to_add("DT_DATETIME")}},
        {"values that are not strings",
         line_with(R"("I_INT":42,"S_STRING":true,"C_CHAR":null,"D_DOUBLE":{"a":1},)"
                   R"("F_FLOAT":[1.5],"L_INT64":"7")"),
         true, "1|EQ|US|ACMX|", {{16, "7"}},
         {conversion_error("I_INT", "42", 2, "value is not a JSON string"), unable_to_add("I_INT"),
          conversion_error("S_STRING", "true", 6, "value is not a JSON string"),
          unable_to_add("S_STRING"),
          conversion_error("C_CHAR", "null", 1, "value is not a JSON string"),
          unable_to_add("C_CHAR"),
          conversion_error("D_DOUBLE", R"({"a":1})", 5, "value is not a JSON string"),
          unable_to_add("D_DOUBLE"),
          conversion_error("F_FLOAT", "[1.5]", 4, "value is not a JSON string"),
          unable_to_add("F_FLOAT")}},
        {"not JSON", R"({"PRODUCT":"1",)", false, "", {},
         {R"(ERROR Received invalid json: {"PRODUCT":"1",)"}},
        {"something after the object", line_with("") + " x", false, "", {},
         {"ERROR Received invalid json: " + line_with("") + " x"}},
        {"a NUL inside", line_with("") + std::string(1, '\0') + "x", false, "", {},
         {"ERROR Received invalid json: " + line_with("") + std::string(1, '\0') + "x"}},
        {"a NaN literal", line_with(R"("D_DOUBLE":NaN)"), false, "", {},
         {"ERROR Received invalid json: " + line_with(R"("D_DOUBLE":NaN)")}},
        {"not an object", R"(["PRODUCT"])", false, "", {},
         {R"(ERROR Unable to build topic with ["PRODUCT"])"}},
        {"no vendor symbol", R"({"PRODUCT":"1","SECURITY_TYPE":"EQ","ISO_CODE":"US"})", false,
         "", {},
         {R"(ERROR Unable to build topic with {"PRODUCT":"1","SECURITY_TYPE":"EQ","ISO_CODE":"US"})"}},
        {"a topic member that is not a string",
         R"({"PRODUCT":7,"SECURITY_TYPE":"EQ","ISO_CODE":"US","VENDOR_SYMBOL":"ACMX"})", false,
         "", {},
         {R"(ERROR Unable to build topic with {"PRODUCT":7,"SECURITY_TYPE":"EQ","ISO_CODE":"US","VENDOR_SYMBOL":"ACMX"})"}},
    };
    // A Filter thread converts with a name cache, which must change nothing; each line
    // twice, so that the second finds its names cached.
    for (const bool cached : {false, true}) {
        // Names which pass, and whether a name cache is in use, so a failure shows where it
        // happened.
        SCOPED_TRACE(cached ? "with a name cache" : "without a name cache");
        std::optional<replay::MDMessageReader::NameCache> names;
        if (cached)
            names.emplace();
        // With a cache each case list runs twice, once without a cached name and once with it;
        // without a cache it runs once.
        for (int pass = 0; pass < (cached ? 2 : 1); ++pass) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                // Cleared per case, so problems() only compares what this line logged.
                m_log.clear();
                const Converted out = convert(c.line);
                EXPECT_EQ(out.ok, c.ok);
                EXPECT_EQ(out.topic, c.topic);
                EXPECT_EQ(out.fields, c.fields);
                EXPECT_EQ(problems(m_log), c.problems);
            }
        }
    }
}

TEST_F(ReplayConversionTest, shouldRefuseProductsThatAreNotInts)
{
    // A trailing blank, an empty text, 2^31, a doubled sign and a hex text are all refused, and so
    // is "5.0": the product must convert as an int. Each failure logs two errors, the cast failure
    // and then the topic failure, in that order.
    for (const char* product : {"5.0", "7 ", "", "2147483648", "+-1", "0x1"}) {
        SCOPED_TRACE(product);
        m_log.clear();
        const std::string line = "{" + topic_members(product) + "}";
        EXPECT_FALSE(convert(line).ok);
        EXPECT_EQ(problems(m_log),
                  (std::vector<std::string>{
                      std::string("ERROR Can't convert product code to int: ") + BAD_CAST,
                      "ERROR Unable to build topic with " + line}));
    }
}

TEST_F(ReplayConversionTest, shouldAdmitEveryKnownFieldWithAnEmptyWhiteList)
{
    // An empty white list admits every field of the map. The topic members become fields too, in
    // member order, as does N_NOT_LISTED; UNKNOWN is not in the map and is skipped.
    use_white_list("empty.xml");
    const Converted out = convert(R"({"PRODUCT":"9","VENDOR_SYMBOL":"ZEPH","SECURITY_TYPE":"FX",)"
                                  R"("ISO_CODE":"GB","N_NOT_LISTED":"n","UNKNOWN":"u"})");
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.topic, "9|FX|GB|ZEPH|");
    EXPECT_EQ(out.fields,
              (Fields{{5, "9"}, {2, "ZEPH"}, {4, "FX"}, {3, "GB"}, {22, "n"}}));
}

TEST_F(ReplayConversionTest, shouldLogTheCalculatedDateOfADateTimeField)
{
    // Converting a date-time logs its date and time at info level.
    ASSERT_TRUE(convert(line_with(R"("DT_DATETIME":"Tue Mar 07 09:30:05 2017")")).ok);
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_INFO, "Calculated date 20170307 time 93005000"));
}

TEST_F(ReplayConversionTest, shouldTraceEachFieldOnlyWhenTheAppCategoryIsOn)
{
    // D_DOUBLE is a JSON number the conversion refuses, yet a trace for it is expected below once
    // tracing is on.
    const std::string line = line_with(R"("I_INT":"42","D_DOUBLE":17)");
    ASSERT_TRUE(convert(line).ok);
    // With the app debug category off, no field trace is written.
    EXPECT_FALSE(m_log.has(vorn::VORN_LOG_DEBUG, "Field Id:"));

    vorn::Logger::set_debug(vorn::DEB_APP);
    m_log.clear();
    ASSERT_TRUE(convert(line).ok);
    // Debug tracing is switched off again, so later conversions are not traced.
    vorn::Logger::clear_debug();
    // Each trace ends in a new line and carries the field id, name, value text and typeid.
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_DEBUG,
                          "Field Id: 11 Field Name I_INT Field Value: 42 Field Type: 2\n"));
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_DEBUG,
                          "Field Id: 13 Field Name D_DOUBLE Field Value: 17 Field Type: 5\n"));
}

TEST_F(ReplayConversionTest, shouldPackARunOfLinesIntoOneRunWithEachTopicOnceAndTheirMessages)
{
    // White space around a line, new lines too, belongs to that line.
    const std::vector<std::string> parts = {line_with(R"("I_INT":"1")") + "\n",
                                            R"({"PRODUCT":"2","SECURITY_TYPE":"FX",)"
                                            R"("ISO_CODE":"GB","VENDOR_SYMBOL":"ZEPH",)"
                                            R"("I_INT":"2"})",
                                            "\n " + line_with(R"("I_INT":"3")")};
    // Each size counts its part with its surrounding white space, so the parts laid end to end
    // rebuild run_text exactly.
    std::string run_text;
    std::vector<uint32_t> sizes;
    for (const std::string& part : parts) {
        run_text += part;
        sizes.push_back(static_cast<uint32_t>(part.size()));
    }
    // A run of three lines. 40 and 7 come back as run.first and run.batch.
    replay::MessageRaw raw(run_text, sizes, 40, 7);
    std::shared_ptr<const char> kept;
    std::vector<std::pair<const char*, uint32_t>> messages;
    {
        replay::MessageFiltered filtered;
        MD::MD_Message::Allocator alloc;
        ASSERT_TRUE(filtered.from_raw(raw.message(), alloc));
        const zmq::multipart_t& frames = filtered.message();
        replay::MessageFiltered::Run run;
        ASSERT_TRUE(replay::MessageFiltered::run(frames, run));
        EXPECT_EQ(run.first, 40u);
        EXPECT_EQ(run.batch, 7u);
        ASSERT_EQ(run.lines, 3u);
        ASSERT_EQ(run.topics, 2u) << "a topic of several lines is sent once";
        std::vector<std::string> topics;
        // The topic texts lie end to end with no separator; topic_size gives each length.
        const char* text = run.topic_texts();
        for (uint32_t t = 0; t < run.topics; ++t) {
            topics.emplace_back(text, run.topic_size(t));
            text += run.topic_size(t);
        }
        EXPECT_EQ(topics, (std::vector<std::string>{"1|EQ|US|ACMX|", "2|FX|GB|ZEPH|"}));
        // The encoded messages also lie end to end in line order, each line_size bytes long.
        const char* bytes = run.messages();
        for (uint32_t line = 0; line < run.lines; ++line) {
            EXPECT_EQ(run.line_topic(line), line == 1 ? 1u : 0u);
            messages.emplace_back(bytes, run.line_size(line));
            bytes += run.line_size(line);
        }
        // take_bytes shares ownership of the block the messages were written into. Its pointer
        // equals run.messages(), so the bytes are not copied.
        kept = replay::MessageFiltered::take_bytes(frames);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept.get(), run.messages());
    }
    // The frames are gone; what take_bytes holds keeps the messages where they were written.
    for (size_t line = 0; line < messages.size(); ++line) {
        SCOPED_TRACE("line " + std::to_string(line));
        const auto& [bytes, size] = messages[line];
        EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 6) << "mInt encoding";
        const auto msg =
            MD::MD_Message::createFromBytes(reinterpret_cast<const uint8_t*>(bytes), size);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(value_text(*msg, 11), std::to_string(line + 1));
    }
    // A run that converts fully logs no error or warning.
    EXPECT_TRUE(problems(m_log).empty());
}

TEST_F(ReplayConversionTest, shouldLeaveTheMessageAsItWasWhenALineOfARunDoesNotConvert)
{
    // Lacks three topic members, so its topic cannot be built.
    const std::string bad = R"({"PRODUCT":"1"})";
    const std::string good = line_with("");
    const std::vector<uint32_t> sizes = {static_cast<uint32_t>(good.size()),
                                         static_cast<uint32_t>(bad.size()),
                                         static_cast<uint32_t>(good.size())};
    replay::MessageRaw raw(good + bad + good, sizes, 0, 0);
    replay::MessageFiltered filtered;
    MD::MD_Message::Allocator alloc;
    // One bad line fails the whole run, and the message keeps only its header.
    EXPECT_FALSE(filtered.from_raw(raw.message(), alloc));
    EXPECT_EQ(filtered.msg_frames(), 1u);
    // The line that failed is named alone, not the run it came in.
    EXPECT_EQ(problems(m_log), std::vector<std::string>{"ERROR Unable to build topic with " + bad});
}

TEST_F(ReplayConversionTest, shouldRefuseARawMessageOfAnotherShape)
{
    // Two frames instead of the three of a raw message. The error names the count as logged, with
    // no space before "frames".
    zmq::multipart_t raw;
    raw.addstr("x");
    raw.addstr("{}");
    replay::MessageFiltered filtered;
    MD::MD_Message::Allocator alloc;
    EXPECT_FALSE(filtered.from_raw(raw, alloc));
    EXPECT_EQ(filtered.msg_frames(), 1u);
    EXPECT_EQ(problems(m_log),
              std::vector<std::string>{"ERROR Received raw msg with 2frames, expected: 3"});
}

// A line may nest as deep as it is long. Neither the parse nor the text of a nested value in
// the log line may take a stack frame per level: a million levels overflow any thread's stack.
TEST_F(ReplayConversionTest, shouldReportLinesAndValuesNestedAMillionDeepWithoutOverflowing)
{
    // A million brackets each way, so the nested text is two million bytes long.
    constexpr size_t DEPTH = 1000000;
    const std::string opened(DEPTH, '[');
    const std::string nested = opened + std::string(DEPTH, ']');
    // A line that does not convert is quoted by its first 300 bytes and its size.
    const auto quoted = [](const std::string& line) {
        // The first 300 bytes are quoted, followed by the total size: the nested array is logged
        // as 300 '[' bytes and then "... (2000000 bytes)".
        return line.substr(0, 300) + "... (" + std::to_string(line.size()) + " bytes)";
    };

    // An array that never closes is invalid JSON.
    const std::string unclosed = line_with(R"("D_DOUBLE":)" + opened);
    EXPECT_FALSE(convert(unclosed).ok);
    EXPECT_EQ(problems(m_log),
              std::vector<std::string>{"ERROR Received invalid json: " + quoted(unclosed)});

    m_log.clear();
    // Valid JSON that is not an object gets as far as building the topic, and that fails.
    EXPECT_FALSE(convert(nested).ok);
    EXPECT_EQ(problems(m_log),
              std::vector<std::string>{"ERROR Unable to build topic with " + quoted(nested)});

    m_log.clear();
    // The nested value costs only its own field. Its error quotes the whole two-million-byte text,
    // not a cut.
    const Converted out = convert(line_with(R"("I_INT":"4","D_DOUBLE":)" + nested));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.fields, (Fields{{11, "4"}}));
    EXPECT_EQ(problems(m_log), (std::vector<std::string>{
                                   conversion_error("D_DOUBLE", nested, 5,
                                                    "value is not a JSON string"),
                                   unable_to_add("D_DOUBLE")}));
}

// ---- The one-pass conversion against the document's.

// A line through the document: parsed as a Filter parses it, then build_topic and
// create_md_message into a fresh message.
struct DocumentResult {
    // Whether the line parsed as JSON. A line with a NUL counts as unparsed.
    bool parsed = false;
    // Set only when the parse succeeded.
    bool topic_built = false;
    std::string topic;
    // The encoded message, kept only when the topic was built.
    std::string bytes;
    // Every line logged, debug included, each written as its numeric level, a space and the text.
    std::vector<std::string> log; // every line, its level first
};

// Keeps every level, debug included, so a one-pass conversion that logs anything at all is caught.
std::vector<std::string> log_lines(const LogRecorder& log)
{
    std::vector<std::string> out;
    for (const LogLine& line : log.snapshot())
        out.push_back(std::to_string(static_cast<int>(line.level)) + " " + line.text);
    return out;
}

std::string message_bytes(const MD::MD_Message& msg)
{
    // The encoded bytes as a string, so two conversions can be compared byte for byte.
    return std::string(reinterpret_cast<const char*>(msg.getBinary()), msg.getSize());
}

DocumentResult through_document(const std::string& line, LogRecorder& log)
{
    log.clear();
    DocumentResult out;
    // A copy, because ParseInsitu writes into its buffer and the parsed strings point into it;
    // text must live as long as json.
    std::string text = line;
    rapidjson::Document json;
    // The iterative flag makes rapidjson parse without recursion, so deep nesting cannot overflow
    // the stack.
    json.ParseInsitu<rapidjson::kParseIterativeFlag>(text.data());
    // The in-situ parse reads a C string and stops at the first NUL, so a line with a raw NUL
    // could parse as its prefix alone. Such a line is therefore counted as unparsed.
    out.parsed = line.find('\0') == std::string::npos && !json.HasParseError();
    if (out.parsed) {
        out.topic_built = replay::MDMessageReader::build_topic(json, out.topic);
        if (out.topic_built) {
            MD::MD_Message::Allocator alloc;
            // A fresh mInt for each line, so no field of an earlier line can remain.
            std::unique_ptr<MD::MD_Message> msg = std::make_unique<MD::mInt>(alloc);
            // Refused fields are logged, not reported through the result, so creating the message
            // is expected to succeed even for lines with bad fields.
            EXPECT_TRUE(replay::MDMessageReader::create_md_message(json, msg));
            out.bytes = message_bytes(*msg);
        }
    }
    out.log = log_lines(log);
    return out;
}

// A line through a Filter's conversion: its topic and message bytes, and every line it logs
// but the field traces.
struct FilterResult {
    // Whether from_raw succeeded. Topic and bytes are set only when it did.
    bool ok = false;
    std::string topic;
    std::string bytes;
    std::vector<std::string> log;
};

FilterResult through_filter(const std::string& line, LogRecorder& log)
{
    // Cleared first, so the log holds only this conversion.
    log.clear();
    FilterResult out;
    replay::MessageRaw raw(line, 0);
    replay::MessageFiltered filtered;
    MD::MD_Message::Allocator alloc;
    replay::MDMessageReader::NameCache names;
    // The same call a Filter thread makes, on a single line with index 0.
    out.ok = filtered.from_raw(raw.message(), alloc);
    if (out.ok) {
        out.topic = filtered.message()[replay::MessageFiltered::SUBJECT].to_string();
        out.bytes = filtered.message()[replay::MessageFiltered::MD_MSG].to_string();
    }
    // Debug lines are dropped, because the traced run writes field traces that the usual run does
    // not.
    for (const LogLine& logged : log.snapshot())
        if (logged.level != vorn::VORN_LOG_DEBUG)
            out.log.push_back(std::to_string(static_cast<int>(logged.level)) + " " + logged.text);
    return out;
}

// Tracing the fields makes a Filter convert every line through the document, as only that path
// writes the traces; with tracing off the usual line takes the one pass.
FilterResult through_filter_by_document(const std::string& line, LogRecorder& log)
{
    // Turning on the app category routes every line through the document path, as the comment
    // above explains.
    vorn::Logger::set_debug(vorn::DEB_APP);
    FilterResult out = through_filter(line, log);
    // Switched off again, so the next usual run takes the one pass.
    vorn::Logger::clear_debug();
    return out;
}

// Compares both paths over one line; returns whether the one pass took it.
bool expect_same_conversion(const std::string& line, LogRecorder& log)
{
    // The document path's result is the reference for the rest of this function.
    const DocumentResult document = through_document(line, log);

    log.clear();
    std::string topic;
    MD::MD_Message::Allocator alloc;
    MD::mInt msg(alloc);
    // A false result means the line is left to the document path. It does not by itself mean the
    // line is invalid.
    const bool flat = replay::MDMessageReader::convert_flat(line, msg, topic);
    EXPECT_EQ(log_lines(log), std::vector<std::string>{}) << "the one pass never logs";
    // Only a line the one pass takes must match the document exactly: same topic and same bytes,
    // with the document path logging nothing for it.
    if (flat) {
        EXPECT_TRUE(document.topic_built) << "the one pass took a line the document refuses";
        EXPECT_EQ(document.log, std::vector<std::string>{})
            << "the one pass took a line whose conversion logs";
        EXPECT_EQ(topic, document.topic);
        EXPECT_EQ(message_bytes(msg), document.bytes);
    }

    const FilterResult usual = through_filter(line, log);
    const FilterResult by_document = through_filter_by_document(line, log);
    // Whichever path a Filter takes, the result must be the same: success, topic, bytes and
    // non-debug log lines, with success matching the document's topic result.
    EXPECT_EQ(usual.ok, by_document.ok);
    EXPECT_EQ(usual.ok, document.topic_built);
    EXPECT_EQ(usual.topic, by_document.topic);
    EXPECT_EQ(usual.bytes, by_document.bytes);
    EXPECT_EQ(usual.log, by_document.log);
    return flat;
}

// Which lines the one pass takes: a field added twice is refused with a log line, so a line
// that repeats a topic member repeats a field where the white list admits every field.
enum Taken { NO, YES, ONLY_SELECTED };

// One line and whether the one pass must take it.
struct FlatCase {
    const char* name;
    std::string line;
    Taken taken;
};

TEST_F(ReplayConversionTest, shouldConvertInOnePassExactlyAsThroughTheDocument)
{
    // A thousand brackets: deep enough to test a skipped nested value, yet small enough to run for
    // every list.
    const std::string nested(1000, '[');
    const std::vector<FlatCase> cases = {
        {"every value type but a date-time",
         R"({"PRODUCT":"+07","SECURITY_TYPE":"eq","ISO_CODE":"US","VENDOR_SYMBOL":"acmx",)"
         R"("QVD_SEQ_NUM":"12","C_CHAR":"xyz","I_INT":"-42","F_FLOAT":"1.5","D_DOUBLE":"-2.25e3",)"
         R"("S_STRING":"hello world","B_BUFFER":"raw\u0001bytes","L_INT64":"-9000000000",)"
         R"("E_EPOCH":"1700000000000000001","A_NAME_LONGER_THAN_FIFTEEN":"+5"})",
         YES},
        {"topic members after the fields",
         R"({"I_INT":"1","S_STRING":"s","PRODUCT":"2","SECURITY_TYPE":"FX","ISO_CODE":"GB",)"
         R"("VENDOR_SYMBOL":"ZEPH","L_INT64":"3"})",
         YES},
        {"topic members only", line_with(""), YES},
        {"unknown and unlisted members",
         line_with(R"("NOT_A_FIELD":"1","N_NOT_LISTED":"x","I_INT":"2")"), YES},
        {"escapes in texts and names",
         line_with(R"("S_\u0053TRING":"a\"b\\c\/\n\u00e9\ud83d\ude00","B_BUFFER":"\t")"), YES},
        {"a text ends at an escaped NUL", line_with(R"("S_STRING":"ab\u0000cd")"), YES},
        {"a topic member ends at an escaped NUL",
         R"({"PRODUCT":"1\u0000x","SECURITY_TYPE":"EQ","ISO_CODE":"U\u0000S",)"
         R"("VENDOR_SYMBOL":"AC"})",
         YES},
        {"a name ends at an escaped NUL for its field", line_with(R"("I_INT\u0000x":"5")"), YES},
        {"a topic member's name with an escaped NUL names another member",
         R"({"PRODUCT":"1","SECURITY_TYPE":"EQ","ISO_CODE\u0000":"US","VENDOR_SYMBOL":"A"})", NO},
        {"the first of a repeated topic member counts",
         R"({"PRODUCT":"1","PRODUCT":"2","SECURITY_TYPE":"EQ","ISO_CODE":"US",)"
         R"("VENDOR_SYMBOL":"A","VENDOR_SYMBOL":"B","SECURITY_TYPE":"FX"})",
         ONLY_SELECTED},
        {"a repeated field", line_with(R"("I_INT":"1","S_STRING":"a","I_INT":"2")"), NO},
        {"white space around and between members",
         " \t{ \"PRODUCT\" : \"1\" ,\n\"SECURITY_TYPE\":\"EQ\",\"ISO_CODE\":\"US\","
         "\"VENDOR_SYMBOL\":\"A\" , \"I_INT\" : \"4\" }\r\n",
         YES},
        {"bytes that are not UTF-8", line_with("\"S_STRING\":\"\xff\xfe\""), YES},
        {"the longest text and buffer an mInt takes",
         line_with(R"("S_STRING":")" + std::string(254, 's') + R"(","B_BUFFER":")" +
                   std::string(255, 'b') + "\""),
         YES},
        {"a longer text", line_with(R"("S_STRING":")" + std::string(255, 's') + "\""), NO},
        {"a longer buffer", line_with(R"("B_BUFFER":")" + std::string(256, 'b') + "\""), NO},
        {"a text beyond 16 bits", line_with(R"("S_STRING":")" + std::string(65541, 's') + "\""),
         NO},
        {"an empty char", line_with(R"("C_CHAR":"")"), NO},
        {"an int that does not convert", line_with(R"("I_INT":"42 ")"), NO},
        {"a float that does not convert", line_with(R"("F_FLOAT":"1e")"), NO},
        {"a double that does not convert", line_with(R"("D_DOUBLE":"1.5.2")"), NO},
        {"an int64 that does not convert", line_with(R"("L_INT64":"18446744073709551616")"),
         NO},
        {"an epoch that does not convert", line_with(R"("E_EPOCH":"-")"), NO},
        {"a date-time", line_with(R"("DT_DATETIME":"Tue Mar 07 09:30:05 2017")"), NO},
        {"a date-time that does not convert", line_with(R"("DT_DATETIME":"Tue Mar 7 2017")"),
         NO},
        {"types that recorded lines do not carry", line_with(R"("H_SHORT":"1","U_UINT":"2")"),
         NO},
        {"a product that is not an int", "{" + topic_members("1x") + "}", NO},
        {"a product beyond int", "{" + topic_members("2147483648") + "}", NO},
        {"no PRODUCT", R"({"SECURITY_TYPE":"EQ","ISO_CODE":"US","VENDOR_SYMBOL":"A"})", NO},
        {"no SECURITY_TYPE", R"({"PRODUCT":"1","ISO_CODE":"US","VENDOR_SYMBOL":"A"})", NO},
        {"no ISO_CODE", R"({"PRODUCT":"1","SECURITY_TYPE":"EQ","VENDOR_SYMBOL":"A"})", NO},
        {"no VENDOR_SYMBOL", R"({"PRODUCT":"1","SECURITY_TYPE":"EQ","ISO_CODE":"US"})", NO},
        {"a topic member that is a number",
         R"({"PRODUCT":1,"SECURITY_TYPE":"EQ","ISO_CODE":"US","VENDOR_SYMBOL":"A"})", NO},
        {"a topic member that is null",
         R"({"PRODUCT":"1","SECURITY_TYPE":null,"ISO_CODE":"US","VENDOR_SYMBOL":"A"})", NO},
        {"a topic member that is an object",
         R"({"PRODUCT":"1","SECURITY_TYPE":"EQ","ISO_CODE":{"a":"b"},"VENDOR_SYMBOL":"A"})",
         NO},
        {"a repeated topic member whose first is not a string",
         R"({"VENDOR_SYMBOL":["A"],"PRODUCT":"1","SECURITY_TYPE":"EQ","ISO_CODE":"US",)"
         R"("VENDOR_SYMBOL":"A"})",
         NO},
        {"a repeated topic member whose second is not a string",
         line_with(R"("PRODUCT":2,"I_INT":"3")"), NO},
        {"an unknown member that is a number", line_with(R"("NOT_A_FIELD":1.5)"), NO},
        {"an unknown member that is true", line_with(R"("NOT_A_FIELD":true)"), NO},
        {"an unknown member that is null", line_with(R"("NOT_A_FIELD":null)"), NO},
        {"an unknown member that is an array", line_with(R"("NOT_A_FIELD":["1","2"])"), NO},
        {"an unknown member that is an object", line_with(R"("NOT_A_FIELD":{"I_INT":"1"})"),
         NO},
        {"an unknown member nested deep",
         line_with(R"("NOT_A_FIELD":)" + nested + std::string(1000, ']')), NO},
        {"a field that is a number", line_with(R"("I_INT":42)"), NO},
        {"a field that is an array", line_with(R"("S_STRING":["a"])"), NO},
        {"an escaped quote in a topic member",
         R"({"PRODUCT":"1","SECURITY_TYPE":"EQ","ISO_CODE":"US","VENDOR_SYMBOL":"A\"B"})", YES},
        {"a delete character and bytes from 0x80", line_with("\"S_STRING\":\"a\x7f\x80\xc3\xa9\""),
         YES},
        {"an empty object with blanks inside", "{ \n }", NO},
        {"a missing comma",
         R"({"PRODUCT":"1" "SECURITY_TYPE":"EQ","ISO_CODE":"US","VENDOR_SYMBOL":"A"})", NO},
        {"a missing colon",
         R"({"PRODUCT":"1","SECURITY_TYPE" "EQ","ISO_CODE":"US","VENDOR_SYMBOL":"A"})", NO},
        {"a comma alone", "{,}", NO},
        {"a name without a value", R"({"PRODUCT"})", NO},
        {"a line cut inside a text", R"({"PRODUCT":"1)", NO},
        {"a backslash as the last byte", R"({"PRODUCT":"1\)", NO},
        {"a form feed between members", "{" + topic_members() + ",\f\"I_INT\":\"1\"}", NO},
        {"a control character in a name", line_with("\"I_\x1fINT\":\"1\""), NO},
        {"a brace after the object", line_with("") + "}", NO},
        {"an empty line", "", NO},
        {"blanks only", " \t ", NO},
        {"an unclosed object", "{" + topic_members(), NO},
        {"a comma after the last member", "{" + topic_members() + ",}", NO},
        {"text after the object", line_with("") + " x", NO},
        {"two objects", line_with("") + line_with(""), NO},
        {"a raw control character in a text", line_with("\"S_STRING\":\"a\tb\""), NO},
        {"a raw NUL", line_with(R"("S_STRING":"a)" + std::string(1, '\0') + "b\""), NO},
        {"a bad escape", line_with(R"("S_STRING":"\x")"), NO},
        {"an array", "[" + line_with("") + "]", NO},
        {"a string", R"("PRODUCT")", NO},
        {"a number", "1", NO},
        {"null", "null", NO},
        {"an empty object", "{}", NO},
    };
    // Both lists are tried, because an empty list turns the topic members into fields as well,
    // which changes which lines are taken.
    for (const char* white_list : {"selected.xml", "empty.xml"}) {
        use_white_list(white_list);
        for (const FlatCase& c : cases) {
            SCOPED_TRACE(std::string(white_list) + ": " + c.name);
            // ONLY_SELECTED lines are taken only with the selective list; with the empty list
            // their repeated topic member repeats a field.
            const bool taken = c.taken == YES ||
                               (c.taken == ONLY_SELECTED && white_list == std::string("selected.xml"));
            EXPECT_EQ(expect_same_conversion(c.line, m_log), taken);
        }
    }
}

// Several lines of a run share one message, emptied for each line, and one name cache.
TEST_F(ReplayConversionTest, shouldPackARunInOnePassExactlyAsThroughTheDocument)
{
    // The run mixes what the one pass can and cannot take. The second line has a date-time, the
    // third an I_INT that does not convert, the fourth an array member, and the fifth another
    // topic with its topic members after a field.
    const std::vector<std::string> lines = {
        line_with(R"("I_INT":"1","S_STRING":"a")"),
        line_with(R"("I_INT":"2","D_DOUBLE":"1.5","DT_DATETIME":"Tue Mar 07 09:30:05 2017")"),
        line_with(R"("I_INT":"x","S_STRING":"b")"),
        line_with(R"("I_INT":"4","NOT_A_FIELD":[1],"S_STRING":"c")"),
        R"({"S_STRING":"d","PRODUCT":"2","SECURITY_TYPE":"FX","ISO_CODE":"GB",)"
        R"("VENDOR_SYMBOL":"Z","I_INT":"5"})",
        line_with(R"("S_STRING":"e","I_INT":"6")"),
    };
    std::string run_text;
    std::vector<uint32_t> sizes;
    for (const std::string& line : lines) {
        run_text += line;
        sizes.push_back(static_cast<uint32_t>(line.size()));
    }
    // Packs the run once and returns every frame after the header, followed by the non-debug log
    // lines, so two packings can be compared as one list.
    const auto pack = [&]() {
        m_log.clear();
        replay::MessageRaw raw(run_text, sizes, 0, 0);
        replay::MessageFiltered filtered;
        MD::MD_Message::Allocator alloc;
        replay::MDMessageReader::NameCache names;
        EXPECT_TRUE(filtered.from_raw(raw.message(), alloc));
        std::vector<std::string> frames;
        // The BYTES frame's head holds the address of its block; the messages follow it.
        const zmq::multipart_t& message = filtered.message();
        EXPECT_EQ(message.size(), static_cast<size_t>(replay::MessageFiltered::RUN_COUNT));
        // Only the last frame loses its first BYTES_HEAD bytes, because the block's address
        // differs from one packing to the next.
        for (size_t frame = 1; frame < message.size(); ++frame)
            frames.push_back(message[frame].to_string().substr(
                frame + 1 == message.size() ? replay::MessageFiltered::BYTES_HEAD : 0));
        for (const LogLine& logged : m_log.snapshot())
            if (logged.level != vorn::VORN_LOG_DEBUG)
                frames.push_back(std::to_string(static_cast<int>(logged.level)) + " " +
                                 logged.text);
        return frames;
    };
    // The first packing takes the usual path; the second runs with tracing on, which sends every
    // line through the document.
    const std::vector<std::string> usual = pack();
    vorn::Logger::set_debug(vorn::DEB_APP);
    const std::vector<std::string> by_document = pack();
    vorn::Logger::clear_debug();
    EXPECT_EQ(usual, by_document);
}

// The bundled recording, over the bundled field map and white list: the one pass takes every
// line without a date-time and converts it as the document path does.
TEST_F(ReplayConversionTest, shouldConvertTheSampleRecordingInOnePassExactlyAsThroughTheDocument)
{
    // The data directory is built from the source-directory macro the build defines.
    const std::string data = TICKWIRE_SOURCE_DIR "/data/";
    // The sample map and white list replace those SetUp loaded.
    ASSERT_TRUE(replay::MDMessageReader::set_field_map((data + "sample_field_map.txt").c_str()));
    ASSERT_TRUE(replay::m_white_list.load_file((data + "sample_white_list.xml").c_str()));
    size_t lines = 0;
    for (const char* name : {"sample_md_1.json", "sample_md_2.json"}) {
        std::ifstream in(data + name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        std::string line;
        for (size_t number = 1; std::getline(in, line); ++number) {
            SCOPED_TRACE(std::string(name) + ":" + std::to_string(number));
            const bool flat = expect_same_conversion(line, m_log);
            // The one pass must take exactly the lines with no DATETIME member.
            EXPECT_EQ(flat, line.find("DATETIME") == std::string::npos);
            ++lines;
        }
    }
    // The count makes sure the files were read, so the test cannot pass with no lines at all.
    EXPECT_GT(lines, 0u);
}

TEST(ReplayTopic, shouldJoinThePartsInTopicOrder)
{
    // The arguments come in the order product, security type, symbol, ISO code, but the topic puts
    // the ISO code before the symbol.
    EXPECT_EQ(qmx_tools::build_topic(7, "eq", "acmx", "US"), "7|eq|US|acmx|");
    EXPECT_EQ(qmx_tools::build_topic(-5, "FUT", "XRZ6", "DE"), "-5|FUT|DE|XRZ6|");
}

// The field map and the white list as the driver's start-up loads and checks them.

class ReplayResourcesTest : public ::testing::Test {
protected:
    // Releases what each test loaded, so the next test starts without a map.
    void TearDown() override { replay::MDMessageReader::destroy_resources(); }

    TempDir m_dir;
    LogRecorder m_log;
};

TEST_F(ReplayResourcesTest, shouldLoadAFieldMapThatNamesTheRequiredFields)
{
    // Switches the working directory for the test's scope, so a relative path is looked up from
    // the temporary directory.
    WorkingDirectory cwd(m_dir.path());
    m_dir.write("etc/fields.txt", FIELD_MAP);
    // Given "fields.txt", the map is read from ./etc/fields.txt, as the info line shows.
    EXPECT_TRUE(replay::MDMessageReader::set_field_map("fields.txt"));
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_INFO,
                          "Successfully found and read field map ./etc/fields.txt"));
    EXPECT_NE(MD::MD_FieldMap::instance().findByName("I_INT"), MD::MD_FieldMap::instance().end());
}

TEST_F(ReplayResourcesTest, shouldRefuseAFieldMapThatIsMissingOrLacksARequiredField)
{
    // The required fields, in alphabetical order, listed after the line that names the missing
    // one.
    const std::string required_list =
        "Ensure field map contains at least the following fields [ {ISO_CODE}, {PRODUCT}, "
        "{QVD_SEQ_NUM}, {SECURITY_TYPE}, {VENDOR_SYMBOL} ]";
    std::string without_seq = FIELD_MAP;
    // Removes exactly the QVD_SEQ_NUM line, so that field alone is missing.
    without_seq.erase(without_seq.find("QVD_SEQ_NUM"), std::strlen("QVD_SEQ_NUM 6 INT64\n"));
    const std::string no_seq = m_dir.write("no_seq.txt", without_seq);
    const std::string empty = m_dir.write("empty.txt", "");
    struct FieldMapCase {
        const char* name;
        std::string path;
        std::vector<std::string> errors;
    };
    const std::vector<FieldMapCase> cases = {
        {"not found", (m_dir.path() / "absent.txt").string(),
         {"Unable to find field map at " + (m_dir.path() / "absent.txt").string()}},
        {"no sequence number", no_seq,
         {"Field map " + no_seq + " has no field QVD_SEQ_NUM", required_list}},
        {"empty", empty, {"Field map " + empty + " has no field ISO_CODE", required_list}},
    };
    for (const FieldMapCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        EXPECT_FALSE(replay::MDMessageReader::set_field_map(c.path.c_str()));
        std::vector<std::string> errors;
        for (const LogLine& line : m_log.snapshot())
            if (line.level == vorn::VORN_LOG_ERROR)
                errors.push_back(line.text);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST_F(ReplayResourcesTest, shouldRefuseAWhiteListedIdThatTheFieldMapLacks)
{
    const std::string fields = m_dir.write("fields.txt", FIELD_MAP);
    ASSERT_TRUE(replay::MDMessageReader::set_field_map(fields.c_str()));

    const std::string empty = m_dir.write("empty.xml", white_list_xml({}));
    // An empty white list names no id, so it passes the check against the map.
    ASSERT_TRUE(replay::MDMessageReader::create_filter(empty.c_str()));
    EXPECT_TRUE(replay::MDMessageReader::check_valid_resources());

    const std::string known = m_dir.write("known.xml", white_list_xml({2, 3, 22}));
    ASSERT_TRUE(replay::MDMessageReader::create_filter(known.c_str()));
    EXPECT_TRUE(replay::MDMessageReader::check_valid_resources());

    // 2 is in the map and 999 is not, so the check fails and names 999.
    const std::string unknown = m_dir.write("unknown.xml", white_list_xml({2, 999}));
    ASSERT_TRUE(replay::MDMessageReader::create_filter(unknown.c_str()));
    m_log.clear();
    EXPECT_FALSE(replay::MDMessageReader::check_valid_resources());
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR,
                          "Unable to find id 999 specified in whitelist in fieldmap"));
}

TEST_F(ReplayResourcesTest, shouldReadAWhiteListedCodeBeyondSixteenBitsAsUnreadable)
{
    // 65547 has the low 16 bits of I_INT (11): it must neither pass the check against the
    // field map nor admit I_INT.
    const std::string fields = m_dir.write("fields.txt", FIELD_MAP);
    ASSERT_TRUE(replay::MDMessageReader::set_field_map(fields.c_str()));
    // -65526 also has the low 16 bits of C_CHAR (10). Both wide codes are refused with an error,
    // and 10 is admitted only because it is listed itself.
    const std::string wide = m_dir.write("wide.xml", white_list_xml({65547, 10, -65526}));
    ASSERT_TRUE(replay::MDMessageReader::create_filter(wide.c_str()));
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, "Error reading code from white list field "
                                                "F65547: code 65547 is not a field id"));
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, "Error reading code from white list field "
                                                "F-65526: code -65526 is not a field id"));
    // Only the listed 10 remains in the set.
    EXPECT_EQ(replay::m_white_list.get_white_list_set(), std::unordered_set<int>{10});
    EXPECT_TRUE(replay::MDMessageReader::check_valid_resources());
    // Only C_CHAR is admitted; I_INT is not, despite 65547.
    const Converted out = convert(line_with(R"("I_INT":"1","C_CHAR":"c")"));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.fields, (Fields{{10, "c"}}));
}

// Date-time texts.

TEST(ReplayDateTime, shouldReadTheRecordedFormIntoDateAndTime)
{
    struct DateCase {
        const char* text;
        bool ok;
        int date;
        int time;
    };
    // The weekday is read but not checked, full names and any letter case are accepted, runs of
    // blanks match, and a trailing blank is fine. A one-digit day or hour, a year not of four
    // digits, trailing text, hour 24 and day 32 are refused. The time is hhmmss followed by three
    // zeros: 23:59:59 gives 235959000.
    const std::vector<DateCase> cases = {
        {"Tue Mar 07 09:30:05 2017", true, 20170307, 93005000},
        {"Sat Mar 07 09:30:05 2017", true, 20170307, 93005000}, // weekday not checked
        {"Tuesday March 07 23:59:59 2017", true, 20170307, 235959000},
        {"Wed Jan 01 00:00:00 1900", true, 19000101, 0},
        {"Tue  Mar \t07   09:30:05  2017", true, 20170307, 93005000},
        {"Tue Mar 07 09:30:05 2017 ", true, 20170307, 93005000},
        {"tue mar 07 09:30:05 2017", true, 20170307, 93005000},
        {"Tue Mar 7 09:30:05 2017", false, 0, 0},
        {"Tue Mar 07 9:30:05 2017", false, 0, 0},
        {"Tue Mar 07 09:30:05 17", false, 0, 0},
        {"Tue Mar 07 09:30:05 20171", false, 0, 0},
        {"Tue Mar 07 09:30:05 2017 x", false, 0, 0},
        {"Tue Mar 07 24:00:00 2017", false, 0, 0},
        {"Tue Mar 32 09:30:05 2017", false, 0, 0},
        {"Tue Foo 07 09:30:05 2017", false, 0, 0},
        {"2017-03-07 09:30:05", false, 0, 0},
        {"", false, 0, 0},
    };
    LogRecorder log;
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        log.clear();
        // The -1 sentinels show that a failed parse leaves both outputs untouched.
        int date = -1;
        int time = -1;
        EXPECT_EQ(replay::DateTimeConvertor::to_date_time_int(date, time, c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(date, c.date);
            EXPECT_EQ(time, c.time);
            // A successful parse logs the date and time it calculated.
            EXPECT_TRUE(log.has(vorn::VORN_LOG_INFO, "Calculated date " + std::to_string(c.date) +
                                                         " time " + std::to_string(c.time)));
        } else {
            EXPECT_EQ(date, -1);
            EXPECT_EQ(time, -1);
            // A failed parse logs the text together with the strptime-style format it tried.
            EXPECT_TRUE(log.has(vorn::VORN_LOG_ERROR,
                                std::string("Date time ") + c.text +
                                    " failure to parse for format %a %b %d %H:%M:%S %Y"));
        }
    }
}

// Number texts: the conversion must take exactly what boost::lexical_cast takes.

const std::vector<std::string> NUMBER_TEXTS = {
    "0", "7", "+07", "-5", "-0", "+0", "007", "2147483647", "2147483648", "-2147483648",
    "-2147483649", "4294967296", "18446744073709551615", "18446744073709551616",
    "-18446744073709551615", "99999999999999999999", "", "+", "-", "+-1", "-+1", "--1", "++1",
    " 1", "1 ", "1a", "0x10", "1e3", "1.5", "1.", ".", ".5", "-.5", "+.5", "5.", "1e", "1E",
    "1e+", "1e-", "1e-5", "1E5", "-1.5e-3", "+1.5", "1.5e+3", "1e0001", "0.1e-2", "nan", "NaN",
    "-nan", "+nan", "nan(123)", "nan()", "nan(", "nanx", "inf", "+inf", "-Infinity", "INF",
    "infinity", "infinit", "inff", "1e400", "-1e400", "3.5e38", "-3.5e38", "1e-50", "-1e-50", "1e-400", "4e-320", "1e-310", "1,5",
    "1_000", "\t1", "1\n",
    // The most digits that convert without an overflow check, and one more.
    "999999999", "-999999999", "1000000000", "9999999999999999999", "10000000000000000000",
    "-9999999999999999999", "0000000000000000000001",
    // Short decimals, at the limits of an exact mantissa and an exact power of ten.
    "184.20", "0.005", "-9.310", "1275.0", "0.1", "0.3", "123456789012345.6", "9007199254740992",
    "9007199254740993", "900719925474099.3", "0.9007199254740993", "1.0000000000000000000001",
    "0.0000000000000000000001", "0.00000000000000000000001", "-0.0", "00.5", "1.2.3", "1..2",
};

// The reference conversion: true and the value when boost::lexical_cast accepts the text, false
// when it throws.
template <class T>
bool lexical(const std::string& text, T& out)
{
    try {
        out = boost::lexical_cast<T>(text);
        return true;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

// NaN never compares equal to itself, so a NaN is checked with isnan and its sign bit. Every other
// value must be exactly equal, so the rounding has to match lexical_cast's.
template <class F>
void expect_same_floating(const char* type)
{
    for (const std::string& text : NUMBER_TEXTS) {
        SCOPED_TRACE(std::string(type) + " '" + text + "'");
        F expected{};
        F actual{};
        const bool expected_ok = lexical(text, expected);
        // An ASSERT, so the loop for this type stops at the first text whose acceptance differs.
        ASSERT_EQ(replay::number_text::to_floating(text.data(), text.size(), actual), expected_ok);
        if (!expected_ok)
            continue;
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(actual));
            EXPECT_EQ(std::signbit(actual), std::signbit(expected));
        } else {
            EXPECT_EQ(actual, expected);
        }
    }
}

// to_int must accept exactly the texts lexical_cast<int> accepts, with the same value, for example
// "+07" as 7, while refusing "2147483648".
TEST(ReplayNumberText, shouldTakeTheIntTextsThatLexicalCastTakes)
{
    for (const std::string& text : NUMBER_TEXTS) {
        SCOPED_TRACE("'" + text + "'");
        int expected = 0;
        int actual = 0;
        const bool expected_ok = lexical(text, expected);
        ASSERT_EQ(replay::number_text::to_int(text.data(), text.size(), actual), expected_ok);
        if (expected_ok) {
            EXPECT_EQ(actual, expected);
        }
    }
}

// The reference is lexical_cast to uint64_t, and to_int64_wrapping keeps the same bits in an
// int64_t. So "18446744073709551615" gives -1, and "-1" gives the bits of 18446744073709551615,
// which is -1 again.
TEST(ReplayNumberText, shouldTakeTheUnsignedTextsThatLexicalCastTakesAndKeepTheirBits)
{
    for (const std::string& text : NUMBER_TEXTS) {
        SCOPED_TRACE("'" + text + "'");
        uint64_t expected = 0;
        int64_t actual = 0;
        const bool expected_ok = lexical(text, expected);
        ASSERT_EQ(replay::number_text::to_int64_wrapping(text.data(), text.size(), actual),
                  expected_ok);
        if (expected_ok) {
            EXPECT_EQ(static_cast<uint64_t>(actual), expected);
        }
    }
}

// Each floating type is checked on its own, because a text can be in range for a double and out of
// range for a float, as "3.5e38" is.
TEST(ReplayNumberText, shouldTakeTheFloatAndDoubleTextsThatLexicalCastTakes)
{
    expect_same_floating<float>("float");
    expect_same_floating<double>("double");
}

} // namespace
