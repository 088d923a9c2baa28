// The sequence-number field is found by name and must be of type INT.

#include "replay_test_support.h"
#include "sequence_number_field.h"

#include "MD_FieldMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using replay_test::LogRecorder;
using replay_test::TempDir;

TEST(SequenceNumberFieldTest, shouldTakeTheIdOfAnIntFieldNamedQvdSeqNum)
{
    // Each case holds a field-map text, whether the look-up should succeed, the id it should
    // write, and the error line expected when it fails.
    struct Case {
        const char* name;
        const char* field_map;
        bool found;
        uint16_t id;
        const char* error;
    };
    // The "missing" case has a lower-case qvd_seq_num and a SEQ field; neither counts, because the
    // name must match exactly.
    const std::vector<Case> cases = {
        {"INT at id 6", "A 1 STRING\nQVD_SEQ_NUM 6 INT\n", true, 6, ""},
        {"another id than 1", "QVD_SEQ_NUM 1234 INT\nX 1 INT\n", true, 1234, ""},
        {"INT64", "QVD_SEQ_NUM 6 INT64\n", false, 0,
         "Field QVD_SEQ_NUM (id 6) of the field map has type INT64; the sequence number of "
         "streamed messages needs type INT"},
        {"STRING", "QVD_SEQ_NUM 9 STRING\n", false, 0,
         "Field QVD_SEQ_NUM (id 9) of the field map has type STRING; the sequence number of "
         "streamed messages needs type INT"},
        {"missing", "SEQ 6 INT\nqvd_seq_num 7 INT\n", false, 0,
         "Field map has no field QVD_SEQ_NUM for the sequence number of streamed messages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Every case reloads the global field map from its own file, so no case sees another's
        // fields.
        MD::MD_FieldMap::reload_text(dir.write("field_map.txt", c.field_map));
        LogRecorder log;
        // The failing cases expect id to stay 0, so a failed look-up must not write to it.
        uint16_t id = 0;
        EXPECT_EQ(replay::find_sequence_number_field(id), c.found);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(log.has(vorn::VORN_LOG_ERROR, c.error), !c.found);
        // Exactly one error line on failure and none on success.
        EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR), c.found ? 0u : 1u);
    }
}

// The field map shipped with the project is the one the replay server is run with.
TEST(SequenceNumberFieldTest, shouldAcceptTheBundledFieldMap)
{
    // Only a non-zero id is required here, not a particular one.
    MD::MD_FieldMap::reload_text(std::string(TICKWIRE_SOURCE_DIR) + "/etc/field_map.txt");
    uint16_t id = 0;
    EXPECT_TRUE(replay::find_sequence_number_field(id));
    EXPECT_NE(id, 0);
}

} // namespace
