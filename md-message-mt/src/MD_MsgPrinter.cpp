/*
 * Prints an MD_Message as one "label = value" line per field, in the message's iteration order.
 * The NORMAL style labels a field by its field-map name when resolution is on and the id is known,
 * else by its numeric id. The PRICE style drops _NUM and _DENOM fields and prints an INT _WHOLE
 * field, together with its _NUM and _DENOM siblings, as one decimal price under their shared
 * prefix. The MD_Variant operator chooses each value's text by its type.
 */
#include "MD_MsgPrinter.h"

#include <cstring>
#include <exception>
#include <iomanip>
#include <ostream>
#include <string>

#include "MD_FieldMap.h"
#include "MD_Fracker.h"

namespace MD {

namespace {

constexpr int k_label_width = 22;

// setw covers only the next formatted output, so each caller writes the label right after this
// call; std::left pads shorter labels after the text, and longer ones are not cut.
void label(std::ostream& os) { os << std::left << std::setw(k_label_width); }

// A line "name = value" with the field map's name as label whatever the printer's setting.
void namedLine(const std::string& name, const MD_Variant& value, std::ostream& os) {
    label(os);
    os << name << " = " << value << std::endl;
}

}  // namespace

MD_MsgPrinter::MD_MsgPrinter(const MD_Message& msg, print_style_t style,
                             bool resolve_fids_to_field_names)
    : m_msg(msg), m_style(style), m_resolve_fids_to_field_names(resolve_fids_to_field_names) {}

void MD_MsgPrinter::print(std::ostream& os) const {
    const MD_Message::const_iterator last = m_msg.end();
    for (MD_Message::const_iterator it = m_msg.begin(); it != last; ++it) {
        // The style is checked per field, so one printer never mixes styles within a message.
        if (m_style == PRICE)
            printFieldPrice(it->first, it->second, os);
        else
            printFieldNormal(it->first, it->second, os);
    }
}

void MD_MsgPrinter::print_field_label(FieldID fid, std::ostream& os) const {
    if (m_resolve_fids_to_field_names) {
        const MD_FieldMap& fm = MD_FieldMap::instance();
        auto rec = fm.findById(fid);
        if (rec != fm.end()) {
            os << rec->name;
            return;
        }
    }
    // Cast so the id is written as a number.
    os << static_cast<unsigned>(fid);
}

void MD_MsgPrinter::printFieldNormal(FieldID fid, const MD_Variant& field_value,
                                     std::ostream& os) const {
    label(os);
    print_field_label(fid, os);
    os << " = " << field_value << std::endl;
}

void MD_MsgPrinter::printFieldPrice(FieldID fid, const MD_Variant& field_value,
                                    std::ostream& os) const {
    const MD_FieldMap& fm = MD_FieldMap::instance();
    auto rec = fm.findById(fid);
    if (rec == fm.end()) {
        // An id the field map lacks gets a numeric label, as in the normal style, rather
        // than an exception that would leave the text cut off part-way.
        label(os);
        os << static_cast<unsigned>(fid) << " = " << field_value << std::endl;
        return;
    }
    const std::string& name = rec->name;
    // These print nothing alone, so a message with _NUM or _DENOM but no matching _WHOLE shows
    // neither.
    if (name.ends_with("_NUM") || name.ends_with("_DENOM")) return;  // folded into _WHOLE
    // Only an INT whole part makes a price; any other kind is shown as it is.
    if (!name.ends_with("_WHOLE") || field_value.GetType() != INT) {
        namedLine(name, field_value, os);
        return;
    }

    // Six is the length of "_WHOLE": "BID_WHOLE" gives the prefix "BID".
    const std::string prefix = name.substr(0, name.size() - 6);
    const int whole = field_value.Int();
    // num 0 and denom 100 stay in effect unless getInt writes them.
    int num = 0;
    int denom = 100;
    try {
        m_msg.getInt(fm.nameToId(prefix + "_NUM"), num);
        m_msg.getInt(fm.nameToId(prefix + "_DENOM"), denom);
    } catch (const std::exception&) {
        namedLine(name, field_value, os);
        return;
    }
    const double val =
        denom < 1 ? 0.0 : static_cast<double>(num) / static_cast<double>(denom) + whole;
    label(os);
    os << prefix << " = " << val << std::endl;
}

std::ostream& operator<<(std::ostream& os, const MD_MsgPrinter& printer) {
    printer.print(os);
    return os;
}

std::ostream& operator<<(std::ostream& os, const MD_Message& msg) {
    // Resolution is on, so known ids print by name.
    MD_MsgPrinter(msg, MD_MsgPrinter::NORMAL, true).print(os);
    return os;
}

std::ostream& operator<<(std::ostream& os, const PriceOutput& price_output) {
    MD_MsgPrinter(price_output.m_msg, MD_MsgPrinter::PRICE, true).print(os);
    return os;
}

std::ostream& operator<<(std::ostream& os, const MD_Variant& variant) {
    switch (variant.GetType()) {
        case CHAR: return os << variant.Char();
        case INT: return os << variant.Int();
        case SHORT: return os << variant.Short();
        // Widened so the value uses the stream's double formatting.
        case FLOAT: return os << static_cast<double>(variant.Float());
        case DOUBLE: return os << frac_double_to_string(variant.Double());
        case STRING: return os << variant.String().c_str();  // up to the first NUL
        case MAP: return os << "<MAP>";
        case BUFFER: {
            const BufferHolder& b = variant.Buffer();
            // An empty buffer prints a placeholder. Otherwise only the bytes before the first NUL
            // are written, and never more than size.
            if (b.size == 0) return os << "<BUFFER>";
            const char* text = static_cast<const char*>(b.data);
            return os.write(text, static_cast<std::streamsize>(strnlen(text, b.size)));
        }
        case UINT: return os << variant.UnsignedInt();
        case UINT64: return os << variant.UnsignedInt64();
        case INT64: return os << variant.Int64();
        case DATETIME: return os << variant.DateTime();
        case EPOCH_NSEC: return os << variant.EpochNS().epoch_ns;
        // Types not listed above print a placeholder rather than any bytes.
        default: return os << "<VARIANT>";
    }
}

}  // namespace MD
