/*
 * Looks up the field named by QVD_SEQ_NUM in the process-wide field map. If that field exists and
 * has type INT, its id goes to the caller. A missing field, or one of any other type, logs an
 * error and returns false with id left untouched.
 */
#include "sequence_number_field.h"

#include "MD_FieldMap.h"
#include "md_message_reader.h"
#include "vorn_log.h"

#include <string>

namespace replay {

bool find_sequence_number_field(uint16_t& id)
{
    const std::string& name = QVD_SEQ_NUM;
    const MD::MD_FieldMap& fields = MD::MD_FieldMap::instance();
    const auto field = fields.findByName(name);
    if (field == fields.end()) {
        VORN_ERROR("Field map has no field " << name
                                             << " for the sequence number of streamed messages");
        return false;
    }
    if (field->type != MD::DATATYPES::INT) {
        const MD::MD_TypeMap& types = MD::MD_TypeMap::instance();
        const auto type = types.findById(field->type);
        // A type id that the type map lacks is logged as its number instead of a name.
        const std::string type_name =
            type == types.end() ? std::to_string(field->type) : type->second.name;
        VORN_ERROR("Field " << name << " (id " << field->id << ") of the field map has type "
                            << type_name
                            << "; the sequence number of streamed messages needs type INT");
        return false;
    }
    id = field->id;
    return true;
}

} // namespace replay
