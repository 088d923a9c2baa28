#include "white_list.h"

#include "file_resolver.h"

#include <MD_file_utils.h>
#include <vorn_log.h>

#include <boost/lexical_cast.hpp>
#include <tinyxml2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace replay {

WhiteList m_white_list;

namespace {

// Reads the whole file, or false when it is not a readable regular file. Done here rather than
// by TinyXML-2's own loader, which takes a directory's reported size at face value.
bool read_file(const std::string& path, std::string& content)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

const char* child_text(const tinyxml2::XMLElement& parent, const char* name)
{
    const tinyxml2::XMLElement* child = parent.FirstChildElement(name);
    const char* text = child != nullptr ? child->GetText() : nullptr;
    return text != nullptr ? text : "";
}

} // namespace

bool WhiteList::load_file(const char* file_path)
{
    const char* shown = file_path != nullptr ? file_path : "";
    std::string resolved;
    if (!FileResolver::resolve_file(resolved, file_path, FileResolver::CONFIG)) {
        VORN_ERROR("Whitelist file " << shown << " can not be empty/invalid");
        return false;
    }

    // Entities processed, white space kept: a code written with blanks around it is refused
    // below rather than silently read.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    std::string content;
    if (!read_file(resolved, content))
        VORN_PANIC("Failed to load whitelist file: " << shown);
    // TinyXML-2 builds and frees the element tree by recursion; a file nested deeper than any
    // white list needs is refused before it can overflow the stack.
    if (!MD::xml_depth_within(content)) {
        VORN_ERROR("Whitelist file " << resolved << " nests elements deeper than "
                                     << MD::MAX_XML_DEPTH << " levels");
        VORN_PANIC("Failed to load whitelist file: " << shown);
    }
    if (doc.Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS)
        VORN_PANIC("Failed to load whitelist file: " << shown);

    const tinyxml2::XMLElement* root = doc.RootElement();
    const tinyxml2::XMLElement* definition =
        root != nullptr ? root->FirstChildElement("FieldDefinition") : nullptr;
    if (definition == nullptr) {
        VORN_ERROR("White list file missing FieldDefinition tag");
        return false;
    }

    std::unordered_set<int> fields;
    for (const tinyxml2::XMLElement* entry = definition->FirstChildElement("Entry");
         entry != nullptr; entry = entry->NextSiblingElement("Entry")) {
        // An optional sign and decimal digits only, within an int.
        int code = 0;
        try {
            code = boost::lexical_cast<int>(child_text(*entry, "Code"));
        } catch (const boost::bad_lexical_cast& e) {
            VORN_ERROR("Error reading code from white list field " << child_text(*entry, "Name")
                                                                   << ": " << e.what());
            continue;
        }
        // Field ids are 16 bits wide. A wider code would pass the check against the field map
        // by its low 16 bits and then never match the field it seemed to name.
        if (code < 0 || code > 65535) {
            VORN_ERROR("Error reading code from white list field "
                       << child_text(*entry, "Name") << ": code " << code
                       << " is not a field id (0 to 65535)");
            continue;
        }
        fields.insert(code);
    }

    m_white_list_file = std::move(resolved);
    m_white_list_fields = std::move(fields);
    VORN_INFO("Loaded " << m_white_list_fields.size() << " fields from whitelist file "
                        << m_white_list_file);
    return true;
}

} // namespace replay
