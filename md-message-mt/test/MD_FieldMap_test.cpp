/*
 * Tests the process-wide MD_FieldMap: loading text and XML field definitions, and lookups by id,
 * compact id and name, including the flat id-slot table. It also covers domain_error on unknown
 * keys, failed loads that empty the map, reloads that keep the same object, and the default search
 * along CONFIG_PATH. The remaining cases cover load_file's return codes, the compact-id limit and
 * concurrent first calls. The fixture destroys the map around each test and points CONFIG_PATH at
 * a private temporary directory, so every instance() call in a test triggers a fresh load.
 * expectRecords is the common check that every lookup route agrees with the expected records and
 * that nothing else is present.
 */
#include "MD_FieldMap.h"
#include "MD_file_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MD_TestFiles.h"

using namespace MD;
using MDTest::CwdGuard;
using MDTest::EnvGuard;
using MDTest::TempDir;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// One expected record. Its compact id is the slot the loader assigned, which may skip numbers used
// up by dropped entries.
struct Rec {
    std::string name;
    FIELDS::FieldID id;
    FIELDS::CompactID compact;
    DATATYPES::TypeID type;
};

// Every expected record is found the same way by id, compact id and name, and nothing
// else is in the map.
void expectRecords(const MD_FieldMap& fm, const std::vector<Rec>& recs) {
    EXPECT_EQ(fm.size(), recs.size());
    for (const Rec& r : recs) {
        SCOPED_TRACE(r.name);
        auto by_id = fm.findById(r.id);
        ASSERT_NE(by_id, fm.end());
        EXPECT_EQ(by_id->name, r.name);
        EXPECT_EQ(by_id->compact, r.compact);
        EXPECT_EQ(by_id->type, r.type);
        EXPECT_EQ(fm.findByCompact(r.compact), by_id);
        EXPECT_EQ(fm.findByName(r.name), by_id);
        EXPECT_EQ(fm.idToType(r.id), r.type);
        EXPECT_EQ(fm.idToName(r.id), r.name);
        EXPECT_EQ(fm.nameToId(r.name), r.id);
        EXPECT_EQ(fm.nameToType(r.name), r.type);
        // An offset index sized by maxCompact() must have a slot for every record.
        EXPECT_LT(r.compact, fm.maxCompact());
        EXPECT_TRUE(fm.idSlot(r.id).held());
        EXPECT_EQ(fm.idSlot(r.id).compact, r.compact);
        EXPECT_EQ(fm.idSlot(r.id).type, r.type);
    }
    // The flat table adds and reads resolve ids through holds exactly the records: every
    // other id, those of an earlier load included, has no compact id and type 0.
    size_t held = 0;
    // A size_t counter covers every id 0..65535; a FieldID counter would wrap after 65535 and
    // never stop.
    for (size_t id = 0; id <= 65535; ++id) {
        const FIELDS::IdSlot slot = fm.idSlot(static_cast<FIELDS::FieldID>(id));
        if (slot.held()) {
            ++held;
            continue;
        }
        if (slot.compact != FIELDS::NO_COMPACT || slot.type != 0) {
            ADD_FAILURE() << "id " << id << " has no record but compact " << slot.compact
                          << " and type " << int(slot.type);
            // Stops at the first bad id, so one broken table gives one failure rather than
            // thousands.
            break;
        }
    }
    EXPECT_EQ(held, recs.size());
    // The raw table from idSlots() must agree with idSlot(), checked at index 0.
    EXPECT_EQ(fm.idSlots()[0].compact, fm.idSlot(0).compact);
}

template <class F>
std::string thrownWhat(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace

// Each case starts without a field map and with CONFIG_PATH pointing at a private scratch
// directory, so no stray file of the machine is ever loaded.
class FieldMap : public ::testing::Test {
protected:
    // Destroying both before and after makes each test start with no map, so its first instance()
    // call performs the default load.
    void SetUp() override { MD_FieldMap::destroy(); }
    void TearDown() override { MD_FieldMap::destroy(); }

    TempDir tmp;
    // Members are initialized in declaration order, so tmp exists before CONFIG_PATH is pointed at
    // its path.
    EnvGuard config_path{"CONFIG_PATH", tmp.path()};
};

TEST_F(FieldMap, shouldLoadTextEntriesWithCompactIdsInFileOrder) {
    struct Case {
        const char* text;
        std::vector<Rec> recs;
        FIELDS::FieldID max_id;
        FIELDS::CompactID max_compact;
        std::vector<FIELDS::CompactID> gaps;  // compact ids used up by dropped entries
        std::string diagnostics;
    };
    // Worked case 2: A gets compact 0, B repeats id 5 and is dropped but still uses compact 1, and
    // C gets 2. So maxCompact() is 3 and compact 1 finds nothing.
    const std::vector<Case> cases = {
        {"A 5 INT B 9 STRING\n",
         {{"A", 5, 0, DATATYPES::INT}, {"B", 9, 1, DATATYPES::STRING}}, 9, 2, {}, ""},
        // A repeated id keeps the first entry, yet the dropped one uses up compact id 1.
        {"A 5 INT\nB 5 DOUBLE\nC 7 INT\n",
         {{"A", 5, 0, DATATYPES::INT}, {"C", 7, 2, DATATYPES::INT}}, 7, 3, {1}, ""},
        // An unknown (or lower-case) type name costs no compact id.
        {"X 3 int\nY 4 INT\n", {{"Y", 4, 0, DATATYPES::INT}}, 4, 1, {},
         "Unrecognized type name for X: int\n"},
        // No comment syntax: "comment" in the id position ends the load silently.
        {"# comment 1 INT\nA 5 INT\n", {}, 0, 0, {}, ""},
        // An incomplete last entry keeps every complete one before it.
        {"A 5 INT\nB 6\n", {{"A", 5, 0, DATATYPES::INT}}, 5, 1, {}, ""},
        // Ids outside 0..65535 do not read, negative ones included (no wrap to 65535).
        {"A 5 INT B 70000 INT C 7 INT", {{"A", 5, 0, DATATYPES::INT}}, 5, 1, {}, ""},
        {"A 5 INT B -1 INT C 7 INT", {{"A", 5, 0, DATATYPES::INT}}, 5, 1, {}, ""},
        // Line breaks are plain whitespace; case of names is kept.
        {"\n\n  price\n 65535\n DOUBLE\n\n\tQty 0 INT64 t 2 EPOCH_NSEC d 3 DATETIME",
         {{"price", 65535, 0, DATATYPES::DOUBLE},
          {"Qty", 0, 1, DATATYPES::INT64},
          {"t", 2, 2, DATATYPES::EPOCH_NSEC},
          {"d", 3, 3, DATATYPES::DATETIME}},
         65535, 4, {}, ""},
        {"", {}, 0, 0, {}, ""},
    };
    int n = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text);
        // Each case gets its own file name, so a later case never reads an earlier case's text.
        std::string path = tmp.write("case" + std::to_string(n++) + ".txt", tc.text);
        CaptureStderr();
        MD_FieldMap::reload_text(path);
        EXPECT_EQ(GetCapturedStderr(), tc.diagnostics);
        const MD_FieldMap& fm = MD_FieldMap::instance();
        expectRecords(fm, tc.recs);
        EXPECT_EQ(fm.maxId(), tc.max_id);
        EXPECT_EQ(fm.maxCompact(), tc.max_compact);
        // Compact ids used up by dropped entries must not resolve to any record.
        for (FIELDS::CompactID gap : tc.gaps) EXPECT_EQ(fm.findByCompact(gap), fm.end());
        // maxCompact() is one past the highest compact id handed out, so it never resolves.
        EXPECT_EQ(fm.findByCompact(tc.max_compact), fm.end());
        // Skipped at 65535 because max_id + 1 would wrap to id 0, which the same case loads as
        // "Qty".
        if (tc.max_id < 65535) {
            EXPECT_EQ(fm.findById(static_cast<FIELDS::FieldID>(tc.max_id + 1)), fm.end());
        }
    }
}

TEST_F(FieldMap, shouldFindTheLargerIdForANameThatTwoRecordsShare) {
    // Both file orders are tried: the name resolves to the larger id (8, DOUBLE) either way, while
    // id 3 still maps back to the name.
    for (const char* text : {"P 3 INT\nP 8 DOUBLE\n", "P 8 DOUBLE\nP 3 INT\n"}) {
        SCOPED_TRACE(text);
        MD_FieldMap::reload_text(tmp.write("dup.txt", text));
        const MD_FieldMap& fm = MD_FieldMap::instance();
        EXPECT_EQ(fm.size(), 2u);
        EXPECT_EQ(fm.nameToId("P"), 8);
        EXPECT_EQ(fm.nameToType("P"), DATATYPES::DOUBLE);
        EXPECT_EQ(fm.idToName(3), "P");
    }
}

TEST_F(FieldMap, shouldThrowDomainErrorsForUnknownIdsAndNames) {
    // Nothing to find along CONFIG_PATH: the default load leaves the map empty, silently.
    CaptureStderr();
    const MD_FieldMap& fm = MD_FieldMap::instance();
    EXPECT_EQ(GetCapturedStderr(), "");
    // With nothing on CONFIG_PATH, every lookup including the empty name and the largest id finds
    // nothing, and begin() equals end().
    EXPECT_EQ(fm.size(), 0u);
    EXPECT_EQ(fm.findById(0), fm.end());
    EXPECT_EQ(fm.findById(65535), fm.end());
    EXPECT_EQ(fm.findByCompact(0), fm.end());
    EXPECT_EQ(fm.findByName(""), fm.end());
    EXPECT_EQ(fm.begin(), fm.end());

    MD_FieldMap::reload_text(tmp.write("m.txt", "A 5 INT\n"));
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    // Ids on both sides of the only loaded id 5, and "a", which shows names are case-sensitive.
    // Each call throws std::domain_error naming the method.
    const std::vector<Case> cases = {
        {"Invalid id passed to MD_FieldMap::idToType()", [&] { fm.idToType(0); }},
        {"Invalid id passed to MD_FieldMap::idToType()", [&] { fm.idToType(6); }},
        {"Invalid id passed to MD_FieldMap::idToName()", [&] { fm.idToName(4); }},
        {"Invalid id passed to MD_FieldMap::nameToId()", [&] { fm.nameToId("a"); }},
        {"Invalid name passed to MD_FieldMap::nameToType()", [&] { fm.nameToType("B"); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_THROW(tc.call(), std::domain_error);
        // The call is made twice: once to check the exception type and once to read its message.
        EXPECT_EQ(thrownWhat(tc.call), tc.what);
    }
}

TEST_F(FieldMap, shouldLoadXmlEntriesOfTheFirstFieldDefinitionOnly) {
    // Only direct Entry children of the first FieldDefinition load, so NESTED, DEEP and SECOND are
    // absent. LOWER (unknown type) and NOTYPE (no Type) are skipped without using a compact id.
    // AGAIN repeats id 10 and uses up compact 3.
    const char* xml = R"(<?xml version="1.0"?>
<Dictionary>
  <Other><Entry><Name>NESTED</Name><Code>40</Code><Type>INT</Type></Entry></Other>
  <FieldDefinition>
    <Entry><Name>BID</Name><Code>10</Code><Type>DOUBLE</Type><Note>ignored</Note></Entry>
    <Comment>not an entry</Comment>
    <Entry><Name>BIG</Name><Code>70000</Code><Type>INT64</Type></Entry>
    <Entry><Name>TRAILING</Name><Code>12abc</Code><Type>CHAR</Type></Entry>
    <Entry><Name>LOWER</Name><Code>13</Code><Type>int</Type></Entry>
    <Entry><Name>NOTYPE</Name><Code>14</Code></Entry>
    <Entry><Name>AGAIN</Name><Code>10</Code><Type>INT</Type></Entry>
    <Entry><Name>SYM</Name><Code>2</Code><Type>STRING</Type></Entry>
    <Group><Entry><Name>DEEP</Name><Code>41</Code><Type>INT</Type></Entry></Group>
  </FieldDefinition>
  <FieldDefinition>
    <Entry><Name>SECOND</Name><Code>42</Code><Type>INT</Type></Entry>
  </FieldDefinition>
</Dictionary>
)";
    std::string path = tmp.write("dict.xml", xml);
    CaptureStderr();
    MD_FieldMap::reload_xml(path);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Unrecognized type name for LOWER: int skipping field record\n"));
    EXPECT_THAT(err, HasSubstr("Incomplete Entry at line 10 of field def file " + path));
    // Counting newlines pins the output to exactly these two diagnostics and nothing else.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);

    const MD_FieldMap& fm = MD_FieldMap::instance();
    // 70000 keeps its low 16 bits (4464); "12abc" reads as 12; AGAIN repeats id 10 and
    // uses up compact id 3.
    expectRecords(fm, {{"BID", 10, 0, DATATYPES::DOUBLE},
                       {"BIG", 4464, 1, DATATYPES::INT64},
                       {"TRAILING", 12, 2, DATATYPES::CHAR},
                       {"SYM", 2, 4, DATATYPES::STRING}});
    // BID, BIG, TRAILING, AGAIN and SYM used compact ids 0 to 4, so maxCompact() is 5.
    EXPECT_EQ(fm.maxCompact(), 5);
    EXPECT_EQ(fm.maxId(), 4464);
    EXPECT_EQ(fm.findByCompact(3), fm.end());
}

TEST_F(FieldMap, shouldReportAndThrowWhenAFileCannotBeLoaded) {
    std::string missing = tmp.path() + "/missing";
    struct Case {
        const char* label;
        std::function<void()> load;
        std::string text;
    };
    // reload() of this name takes the XML path, as its message shows. An empty file, malformed
    // markup and a file without FieldDefinition all count as failed loads.
    const std::vector<Case> cases = {
        {"text missing", [&] { MD_FieldMap::reload_text(missing); },
         "Unable to open file: " + missing},
        {"xml missing", [&] { MD_FieldMap::reload_xml(missing); },
         "Failed to load field def file: " + missing},
        {"xml via reload", [&] { MD_FieldMap::reload(missing); },
         "Failed to load field def file: " + missing},
        {"xml empty", [&] { MD_FieldMap::reload_xml(tmp.write("empty.xml", "")); },
         "Failed to load field def file: " + tmp.path() + "/empty.xml"},
        {"xml malformed",
         [&] { MD_FieldMap::reload_xml(tmp.write("bad.xml", "<a><FieldDefinition></a>")); },
         "Failed to load field def file: " + tmp.path() + "/bad.xml"},
        {"xml without definitions",
         [&] { MD_FieldMap::reload_xml(tmp.write("nodef.xml", "<a><Entry/></a>")); },
         "No FieldDefinition element in field def file: " + tmp.path() + "/nodef.xml"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.label);
        // A good two-record map is loaded first in each case, so emptying the map shows as a real
        // change.
        MD_FieldMap::reload_text(tmp.write("good.txt", "A 5 INT B 6 CHAR\n"));
        const MD_FieldMap& fm = MD_FieldMap::instance();
        CaptureStderr();
        // The same message is both thrown and printed to stderr with a trailing newline.
        EXPECT_EQ(thrownWhat(tc.load), tc.text);
        EXPECT_EQ(GetCapturedStderr(), tc.text + "\n");
        // The failed reload emptied the map; every lookup finds nothing and stays in bounds.
        EXPECT_EQ(&MD_FieldMap::instance(), &fm);
        EXPECT_EQ(fm.size(), 0u);
        EXPECT_EQ(fm.maxCompact(), 0);
        expectRecords(fm, {});
        // Lookups at 0, at the ids that were loaded before the failure, and at 65535 must stay in
        // bounds on the emptied map.
        for (FIELDS::FieldID id : {0, 5, 6, 65535}) EXPECT_EQ(fm.findById(id), fm.end());
        EXPECT_EQ(fm.findByCompact(1), fm.end());
        EXPECT_EQ(fm.findByName("A"), fm.end());
    }
}

// TinyXML recurses per element level; a file nested tens of thousands deep (in the default
// search, it may be any FieldDefinition.xml on CONFIG_PATH) is refused before it is parsed.
TEST_F(FieldMap, shouldRefuseAFieldDefFileNestedPastTheBoundBeforeParsingIt) {
    const auto file = [&](size_t depth) {
        std::string xml = "<r><FieldDefinition><Entry><Name>A</Name><Code>5</Code>"
                          "<Type>INT</Type></Entry></FieldDefinition>";
        // Adds depth-1 nested <x> elements under <r>, so the deepest element sits exactly `depth`
        // levels down.
        for (size_t i = 1; i < depth; ++i) xml += "<x>";
        for (size_t i = 1; i < depth; ++i) xml += "</x>";
        return tmp.write("deep" + std::to_string(depth) + ".xml", xml + "</r>");
    };
    // Exactly at MAX_XML_DEPTH the file is still parsed and its one entry loads.
    MD_FieldMap::reload_xml(file(MD::MAX_XML_DEPTH));
    EXPECT_EQ(MD_FieldMap::instance().size(), 1u);

    for (size_t depth : {MD::MAX_XML_DEPTH + 1, size_t{500000}}) {
        SCOPED_TRACE(depth);
        const std::string path = file(depth);
        CaptureStderr();
        EXPECT_EQ(thrownWhat([&] { MD_FieldMap::reload_xml(path); }),
                  "Failed to load field def file: " + path);
        // A file past the bound gives two lines: the nesting report, then the usual load failure.
        // The map is left empty.
        EXPECT_EQ(GetCapturedStderr(), "Field def file " + path + " nests elements deeper than " +
                                           std::to_string(MD::MAX_XML_DEPTH) +
                                           " levels\nFailed to load field def file: " + path +
                                           "\n");
        EXPECT_EQ(MD_FieldMap::instance().size(), 0u);
    }
}

TEST_F(FieldMap, shouldReloadInPlaceSoEarlierReferencesStayValid) {
    MD_FieldMap::reload_text(tmp.write("one.txt", "A 5 INT B 9 STRING\n"));
    const MD_FieldMap& first = MD_FieldMap::instance();
    ASSERT_EQ(first.size(), 2u);

    // Reloading replaces the contents of the same object, so the reference taken before still sees
    // the new records and none of the old ones.
    MD_FieldMap::reload_text(tmp.write("two.txt", "C 1 FLOAT\n"));
    EXPECT_EQ(&MD_FieldMap::instance(), &first);
    expectRecords(first, {{"C", 1, 0, DATATYPES::FLOAT}});
    EXPECT_EQ(first.findById(5), first.end());
    EXPECT_EQ(first.findByName("A"), first.end());

    MD_FieldMap::reload(tmp.write("d.xml",
                                  "<r><FieldDefinition><Entry><Name>X</Name><Code>3</Code>"
                                  "<Type>BUFFER</Type></Entry></FieldDefinition></r>"));
    EXPECT_EQ(&MD_FieldMap::instance(), &first);
    expectRecords(first, {{"X", 3, 0, DATATYPES::BUFFER}});

    // An empty name reloads by the default search along CONFIG_PATH.
    tmp.write("field_map.txt", "D 4 DOUBLE\n");
    // An empty name runs the default search, which finds field_map.txt in the temporary directory
    // that CONFIG_PATH names.
    MD_FieldMap::reload("");
    expectRecords(first, {{"D", 4, 0, DATATYPES::DOUBLE}});
}

TEST_F(FieldMap, shouldReloadAMapThatDoesNotExistYetAfterTheDefaultLoad) {
    tmp.write("field_map.txt", "DEFAULT 1 INT\n");
    // reload_text() with no map yet loads only the named file; the default field_map.txt is not
    // what ends up installed.
    MD_FieldMap::reload_text(tmp.write("named.txt", "NAMED 2 INT\n"));
    expectRecords(MD_FieldMap::instance(), {{"NAMED", 2, 0, DATATYPES::INT}});
}

TEST_F(FieldMap, shouldSearchNamesInOrderAndKeepTheFirstFoundEvenIfEmpty) {
    const std::string xml =
        "<r><FieldDefinition><Entry><Name>XML</Name><Code>3</Code><Type>INT</Type></Entry>"
        "</FieldDefinition></r>";
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;  // relative path, text
        std::vector<Rec> recs;
    };
    // The names are tried in order (field_map.txt, message/field_map.txt, FieldDefinition.xml),
    // each across every CONFIG_PATH directory before the next name is tried.
    const std::vector<Case> cases = {
        // Names are tried one after the other over the whole list, not directory by directory.
        {"text in a later directory beats xml in the first",
         {{"first/FieldDefinition.xml", xml}, {"second/field_map.txt", "TXT 1 INT\n"}},
         {{"TXT", 1, 0, DATATYPES::INT}}},
        {"message/field_map.txt before the xml",
         {{"first/FieldDefinition.xml", xml}, {"second/message/field_map.txt", "MSG 2 INT\n"}},
         {{"MSG", 2, 0, DATATYPES::INT}}},
        {"xml last", {{"second/FieldDefinition.xml", xml}}, {{"XML", 3, 0, DATATYPES::INT}}},
        {"first directory first",
         {{"first/field_map.txt", "ONE 1 INT\n"}, {"second/field_map.txt", "TWO 2 INT\n"}},
         {{"ONE", 1, 0, DATATYPES::INT}}},
        // Found as a name, read as nothing: the later names are not tried.
        {"empty text file wins", {{"first/field_map.txt", ""}, {"second/FieldDefinition.xml", xml}},
         {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.label);
        TempDir dir;
        for (const auto& [rel, text] : tc.files) dir.write(rel, text);
        // Both directories are created even when a case writes no file into one of them.
        dir.mkdir("first");
        dir.mkdir("second");
        EnvGuard env("CONFIG_PATH", dir.path() + "/first:" + dir.path() + "/second");
        // destroy() makes the next instance() call run the default search under this case's
        // CONFIG_PATH.
        MD_FieldMap::destroy();
        expectRecords(MD_FieldMap::instance(), tc.recs);
    }
}

TEST_F(FieldMap, shouldReadEtcBeforeTheWorkingDirectoryWithTheDefaultList) {
    tmp.write("field_map.txt", "CWD 1 INT\n");
    tmp.write("etc/field_map.txt", "ETC 2 INT\n");
    CwdGuard cwd(tmp.path());
    // With CONFIG_PATH unset, the default list is used, and etc under the working directory is
    // read before the working directory itself.
    EnvGuard env("CONFIG_PATH", std::nullopt);
    expectRecords(MD_FieldMap::instance(), {{"ETC", 2, 0, DATATYPES::INT}});
}

TEST_F(FieldMap, shouldPassAFailedDefaultLoadOnOnceAndKeepTheMap) {
    // A socket node exists for the search but cannot be opened, even by root.
    std::string sock_path = tmp.path() + "/field_map.txt";
    // A bound Unix socket is a filesystem node that the search finds but cannot open as a file,
    // which forces the first load to fail.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    tmp.write("FieldDefinition.xml",
              "<r><FieldDefinition><Entry><Name>X</Name><Code>3</Code><Type>INT</Type>"
              "</Entry></FieldDefinition></r>");

    CaptureStderr();
    // The first instance() call throws and prints once. The second returns the empty map with no
    // output and no new search.
    EXPECT_EQ(thrownWhat([] { MD_FieldMap::instance(); }), "Unable to open file: " + sock_path);
    EXPECT_EQ(GetCapturedStderr(), "Unable to open file: " + sock_path + "\n");
    // The map made for that load stays installed; the xml was never tried.
    CaptureStderr();
    const MD_FieldMap& fm = MD_FieldMap::instance();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(fm.size(), 0u);
    // A map is now installed, so load_file() refuses with -1.
    EXPECT_EQ(MD_FieldMap::load_file(""), -1);
    ::close(fd);
}

TEST_F(FieldMap, shouldLoadFileOnlyWhenNoMapExists) {
    tmp.write("field_map.txt", "DEFAULT 1 INT\n");
    // load_file() returns 0 when it creates the map. Given an empty name it loads nothing:
    // field_map.txt in the directory is ignored.
    EXPECT_EQ(MD_FieldMap::load_file(""), 0);
    EXPECT_EQ(MD_FieldMap::instance().size(), 0u);  // no default search behind it
    EXPECT_EQ(MD_FieldMap::load_file(""), -1);

    MD_FieldMap::destroy();
    std::string xml = tmp.write("d.xml",
                                "<r><FieldDefinition><Entry><Name>X</Name><Code>3</Code>"
                                "<Type>EPOCH_NSEC</Type></Entry></FieldDefinition></r>");
    EXPECT_EQ(MD_FieldMap::load_file(xml), 0);
    expectRecords(MD_FieldMap::instance(), {{"X", 3, 0, DATATYPES::EPOCH_NSEC}});
    // A second call finds a map already installed and returns -1.
    EXPECT_EQ(MD_FieldMap::load_file(xml), -1);

    MD_FieldMap::destroy();
    CaptureStderr();
    // -2 means the load failed; the map is still installed, but empty.
    EXPECT_EQ(MD_FieldMap::load_file(tmp.path() + "/missing.xml"), -2);
    EXPECT_EQ(GetCapturedStderr(), "Failed to load field def file: " + tmp.path() + "/missing.xml\n");
    EXPECT_EQ(MD_FieldMap::instance().size(), 0u);  // installed, empty
}

// Mended: instance() used to keep its own copy of the first pointer, which destroy()
// left dangling.
TEST_F(FieldMap, shouldMakeAFreshMapOnInstanceAfterDestroy) {
    tmp.write("field_map.txt", "OLD 1 INT\n");
    // After destroy(), the next instance() builds a new map from the file as it is now ("NEW"),
    // and later calls return that same object.
    ASSERT_EQ(MD_FieldMap::instance().nameToId("OLD"), 1);
    MD_FieldMap::destroy();

    tmp.write("field_map.txt", "NEW 2 DOUBLE\n");
    const MD_FieldMap& fm = MD_FieldMap::instance();
    expectRecords(fm, {{"NEW", 2, 0, DATATYPES::DOUBLE}});
    EXPECT_EQ(&MD_FieldMap::instance(), &fm);

    MD_FieldMap::destroy();
    // destroy() leaves no map behind, so load_file() succeeds again with 0.
    EXPECT_EQ(MD_FieldMap::load_file(""), 0);  // no map left behind by destroy()
}

// Mended: the compact-id count is 16 bits and sizes every offset index; past 65535 it
// wrapped, handing out compact ids beyond the index's table.
TEST_F(FieldMap, shouldRefuseEntriesBeyondTheCompactIdLimit) {
    std::ostringstream text;
    // 65535 copies of "A 1 INT": the first gets compact 0 and each repeat is dropped but uses up
    // one compact id, reaching 65534. B would need compact 65535 and is refused, as is C.
    for (size_t i = 0; i < MD_FieldMap::MAX_COMPACT_IDS; ++i) text << "A 1 INT\n";
    text << "B 2 INT\nC 3 CHAR\n";
    std::string path = tmp.write("many.txt", text.str());

    CaptureStderr();
    MD_FieldMap::reload_text(path);
    EXPECT_EQ(GetCapturedStderr(),
              "Compact id limit of 65535 reached for B: skipping field record\n"
              "Compact id limit of 65535 reached for C: skipping field record\n");
    const MD_FieldMap& fm = MD_FieldMap::instance();
    expectRecords(fm, {{"A", 1, 0, DATATYPES::INT}});
    EXPECT_EQ(fm.maxCompact(), 65535);
    EXPECT_EQ(fm.findById(2), fm.end());
    EXPECT_EQ(fm.findById(3), fm.end());
    EXPECT_EQ(fm.findByCompact(65535), fm.end());

    // Distinct ids up to the limit all fit; the last compact id is 65534.
    std::ostringstream distinct;
    // Ids 0..65535 are 65536 distinct entries: F0 to F65534 get compact ids 0 to 65534, and F65535
    // is refused, so id 65535 stays absent.
    for (size_t i = 0; i <= MD_FieldMap::MAX_COMPACT_IDS; ++i) distinct << "F" << i << ' ' << i << " INT\n";
    CaptureStderr();
    MD_FieldMap::reload_text(tmp.write("distinct.txt", distinct.str()));
    EXPECT_EQ(GetCapturedStderr(),
              "Compact id limit of 65535 reached for F65535: skipping field record\n");
    EXPECT_EQ(fm.size(), 65535u);
    EXPECT_EQ(fm.maxCompact(), 65535);
    ASSERT_NE(fm.findByCompact(65534), fm.end());
    EXPECT_EQ(fm.findByCompact(65534)->id, 65534);
    EXPECT_EQ(fm.findById(65535), fm.end());
}

TEST_F(FieldMap, shouldBuildOneMapForConcurrentFirstCallers) {
    std::ostringstream text;
    for (int i = 0; i < 2000; ++i) text << "F" << i << ' ' << i << " INT\n";
    tmp.write("field_map.txt", text.str());

    constexpr int k_threads = 8;
    std::vector<const MD_FieldMap*> seen(k_threads, nullptr);
    std::vector<size_t> sizes(k_threads, 0);
    std::vector<std::thread> threads;
    // Eight threads make the first instance() call at once; each must see the same object holding
    // all 2000 records.
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([t, &seen, &sizes] {
            const MD_FieldMap& fm = MD_FieldMap::instance();
            seen[t] = &fm;
            sizes[t] = fm.size();  // never a half-loaded map
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < k_threads; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(sizes[t], 2000u);
    }
}

TEST_F(FieldMap, shouldLoadTheBundledSampleWithEveryMessageTypeAndTheReplayFields) {
    CaptureStderr();
    MD_FieldMap::reload_text(TICKWIRE_SOURCE_DIR "/etc/field_map.txt");
    EXPECT_EQ(GetCapturedStderr(), "");
    const MD_FieldMap& fm = MD_FieldMap::instance();
    EXPECT_GE(fm.size(), 40u);
    // maxCompact() equal to size() means no entry of the sample was dropped as a repeated id.
    EXPECT_EQ(fm.maxCompact(), fm.size());  // no repeated ids

    std::set<std::string> names;
    std::set<DATATYPES::TypeID> types;
    for (const auto& rec : fm) {
        names.insert(rec.name);
        types.insert(rec.type);
    }
    EXPECT_EQ(names.size(), fm.size());
    // The sample uses each of the nine accessor types at least once, and no other type.
    EXPECT_EQ(types, (std::set<DATATYPES::TypeID>{DATATYPES::CHAR, DATATYPES::INT,
                                                  DATATYPES::FLOAT, DATATYPES::DOUBLE,
                                                  DATATYPES::STRING, DATATYPES::BUFFER,
                                                  DATATYPES::INT64, DATATYPES::DATETIME,
                                                  DATATYPES::EPOCH_NSEC}));
    for (const char* required :
         {"ISO_CODE", "PRODUCT", "QVD_SEQ_NUM", "SECURITY_TYPE", "VENDOR_SYMBOL"}) {
        SCOPED_TRACE(required);
        EXPECT_NE(fm.findByName(required), fm.end());
    }
    EXPECT_EQ(fm.nameToType("PRODUCT"), DATATYPES::INT);
}
