// Small program run by scripts/demo: loads the bundled field map (found through CONFIG_PATH),
// builds one message in the preferred encoding that holds a field of each value kind a message
// can carry, and prints it as the logs do.
#include "MD_DateTime.h"
#include "MD_FieldMap.h"
#include "MD_Message.h"
#include "MD_MsgPrinter.h"
#include "MD_TypeMap.h"
#include "MD_Variant.h"

#include <cstdio>
#include <exception>
#include <iostream>

namespace {

MD::MD_Variant sample_of(MD::DATATYPES::TypeID type) {
    switch (type) {
        case MD::DATATYPES::CHAR: return MD::MD_Variant::CreateChar('T');
        case MD::DATATYPES::INT: return MD::MD_Variant::CreateInt(1200);
        case MD::DATATYPES::INT64: return MD::MD_Variant::CreateInt64(9000000001LL);
        case MD::DATATYPES::FLOAT: return MD::MD_Variant::CreateFloat(0.25f);
        case MD::DATATYPES::DOUBLE: return MD::MD_Variant::CreateDouble(101.375);
        case MD::DATATYPES::STRING: return MD::MD_Variant::CreateString("XNAS");
        // The printer writes a buffer's bytes as text, so the sample is printable.
        case MD::DATATYPES::BUFFER: return MD::MD_Variant::CreateBuffer("snapshot-7", 10);
        case MD::DATATYPES::DATETIME:
            return MD::MD_Variant::CreateDateTime(MD::MD_DateTime(20261212, 143015250, -300));
        case MD::DATATYPES::EPOCH_NSEC:
            return MD::MD_Variant::CreateEpochNS(MD::MD_EpochNS{1765549815250000000ULL});
        default: return MD::MD_Variant();
    }
}

int run() {
    const MD::MD_FieldMap& fields = MD::MD_FieldMap::instance();
    std::printf("field map: %zu fields\n", fields.size());
    if (fields.size() == 0) {
        std::fprintf(stderr, "no field map found along CONFIG_PATH\n");
        return 1;
    }

    auto msg = MD::MD_Message::createPreferred(true);
    if (!msg) {
        std::fprintf(stderr, "no message encoding for the preferred protocol\n");
        return 1;
    }
    const MD::DATATYPES::TypeID kinds[] = {
        MD::DATATYPES::CHAR,   MD::DATATYPES::INT,    MD::DATATYPES::INT64,
        MD::DATATYPES::FLOAT,  MD::DATATYPES::DOUBLE, MD::DATATYPES::STRING,
        MD::DATATYPES::BUFFER, MD::DATATYPES::DATETIME, MD::DATATYPES::EPOCH_NSEC};
    const MD::MD_TypeMap& types = MD::MD_TypeMap::instance();
    for (MD::DATATYPES::TypeID kind : kinds) {
        // The first field the map gives this kind carries the sample.
        auto field = fields.begin();
        while (field != fields.end() && field->type != kind) ++field;
        if (field == fields.end()) {
            std::printf("(no %s field in the map)\n", types.findById(kind)->first.c_str());
            continue;
        }
        if (!msg->add(field->id, sample_of(kind))) {
            std::fprintf(stderr, "message refused field %u (%s)\n", unsigned(field->id),
                         field->name.c_str());
            return 1;
        }
    }
    std::printf("one message, protocol %u, %u bytes:\n", unsigned(msg->protocol()),
                unsigned(msg->getSize()));
    std::cout << *msg << std::flush;
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo: %s\n", e.what());
        return 1;
    }
}
