// The field into which publishers write each streamed message's sequence number.
#pragma once

#include <cstdint>

namespace replay {

// The id of the field map's QVD_SEQ_NUM, which must be of type INT: the sequence number is
// written as a 32-bit int, and a field of another type would refuse it (or another field's id
// would be overwritten). False with an ERROR line naming the fault when the field is missing or
// of another type; id is then unchanged. Looked up once at start-up, after the field map is
// loaded.
bool find_sequence_number_field(uint16_t& id);

} // namespace replay
