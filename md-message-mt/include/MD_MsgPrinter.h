#pragma once
// Text form of a message for logs and diagnostics: one "label = value" line per field. The
// PRICE style also folds the INT fields NAME_WHOLE, NAME_NUM and NAME_DENOM of a price into
// one line "NAME = whole + num / denom".

#include <cstdint>
#include <iosfwd>

#include "MD_Message.h"
#include "MD_Variant.h"

namespace MD {

class MD_MsgPrinter {
public:
    enum print_style_t : int32_t { NORMAL = 0, PRICE = 1 };

    // The printer refers to `msg`, which must outlive it.
    MD_MsgPrinter(const MD_Message& msg, print_style_t style, bool resolve_fids_to_field_names);

    // Every field, in the message's field order; nothing for a message without fields.
    void print(std::ostream& os) const;

    const MD_Message& m_msg;
    print_style_t m_style;
    bool m_resolve_fids_to_field_names;

private:
    typedef MD_Message::FieldID FieldID;

    void printFieldNormal(FieldID fid, const MD_Variant& field_value, std::ostream& os) const;
    void printFieldPrice(FieldID fid, const MD_Variant& field_value, std::ostream& os) const;
    void print_field_label(FieldID fid, std::ostream& os) const;
};

std::ostream& operator<<(std::ostream& os, const MD_MsgPrinter& printer);
// NORMAL style with field names.
std::ostream& operator<<(std::ostream& os, const MD_Message& msg);
// PRICE style with field names.
std::ostream& operator<<(std::ostream& os, const PriceOutput& price_output);
// One value, no newline.
std::ostream& operator<<(std::ostream& os, const MD_Variant& variant);

}  // namespace MD
