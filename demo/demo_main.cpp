// Small program run by scripts/demo: loads the bundled field map (found through CONFIG_PATH)
// and shows one sample value for a field of each value kind a message can hold.
#include "MD_DateTime.h"
#include "MD_FieldMap.h"
#include "MD_TypeMap.h"
#include "MD_Variant.h"

#include <cstdio>
#include <string>

namespace {

MD::MD_Variant sample_of(MD::DATATYPES::TypeID type) {
    switch (type) {
        case MD::DATATYPES::CHAR: return MD::MD_Variant::CreateChar('T');
        case MD::DATATYPES::INT: return MD::MD_Variant::CreateInt(1200);
        case MD::DATATYPES::INT64: return MD::MD_Variant::CreateInt64(9000000001LL);
        case MD::DATATYPES::FLOAT: return MD::MD_Variant::CreateFloat(0.25f);
        case MD::DATATYPES::DOUBLE: return MD::MD_Variant::CreateDouble(101.375);
        case MD::DATATYPES::STRING: return MD::MD_Variant::CreateString("XNAS");
        case MD::DATATYPES::BUFFER: return MD::MD_Variant::CreateBuffer("\x01\x02\x03", 3);
        case MD::DATATYPES::DATETIME:
            return MD::MD_Variant::CreateDateTime(MD::MD_DateTime(20261212, 143015250, -300));
        case MD::DATATYPES::EPOCH_NSEC:
            return MD::MD_Variant::CreateEpochNS(MD::MD_EpochNS{1765549815250000000ULL});
        default: return MD::MD_Variant();
    }
}

}  // namespace

int main() {
    const MD::MD_FieldMap& fields = MD::MD_FieldMap::instance();
    std::printf("field map: %zu fields\n", fields.size());
    const MD::DATATYPES::TypeID kinds[] = {
        MD::DATATYPES::CHAR,   MD::DATATYPES::INT,    MD::DATATYPES::INT64,
        MD::DATATYPES::FLOAT,  MD::DATATYPES::DOUBLE, MD::DATATYPES::STRING,
        MD::DATATYPES::BUFFER, MD::DATATYPES::DATETIME, MD::DATATYPES::EPOCH_NSEC};
    const MD::MD_TypeMap& types = MD::MD_TypeMap::instance();
    for (MD::DATATYPES::TypeID kind : kinds) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it->type != kind) continue;
            MD::MD_Variant value = sample_of(kind);
            std::string text;
            if (kind == MD::DATATYPES::BUFFER) {
                // Raw bytes have no text form of their own: show them in hex.
                const auto* bytes = static_cast<const unsigned char*>(value.Buffer().data);
                for (uint32_t i = 0; i < value.Buffer().size; ++i) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
                    text += hex;
                }
            } else {
                text = value.CastString();
            }
            std::printf("%-10s %5u %-22s = %s\n", types.findById(kind)->first.c_str(),
                        unsigned(it->id), it->name.c_str(), text.c_str());
            break;
        }
    }
    return fields.size() == 0 ? 1 : 0;
}
