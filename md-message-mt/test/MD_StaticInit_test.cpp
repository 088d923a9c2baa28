// A program may bind the type map and load the field map during its own static
// initialisation, as the replay server does; the library's objects are linked after the
// program's, so their dynamic initialisers have not run yet then. Mended: the type map's rows
// were std::string objects built by such an initialiser, so a type map made earlier knew no
// type names and a field map loaded then kept no field. Own executable: it loads the
// process-wide maps before main.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "MD_FieldMap.h"
#include "MD_TypeMap.h"

using namespace MD;

namespace {

struct Seen {
    size_t types = 0;
    std::string int_name;
    bool int_by_name = false;
    size_t fields = 0;
    int price_type = -1;
};

const Seen g_seen = [] {
    Seen s;
    const MD_TypeMap& types = MD_TypeMap::instance();
    s.types = types.size();
    auto by_id = types.findById(DATATYPES::INT);
    if (by_id != types.end()) s.int_name = by_id->second.name;
    s.int_by_name = types.findByName("INT") != types.end();

    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("md_static_init_" + std::to_string(::getpid()));
    std::ofstream(file) << "PRICE 7 DOUBLE\nSIZE 8 INT\n";
    MD_FieldMap::reload_text(file.string());
    std::filesystem::remove(file);
    const MD_FieldMap& fields = MD_FieldMap::instance();
    s.fields = fields.size();
    auto price = fields.findById(7);
    if (price != fields.end()) s.price_type = price->type;
    return s;
}();

}  // namespace

TEST(StaticInit, shouldKnowEveryTypeInATypeMapMadeBeforeTheLibrarysStatics) {
    EXPECT_EQ(g_seen.types, 22u);
    EXPECT_EQ(g_seen.int_name, "INT");
    EXPECT_TRUE(g_seen.int_by_name);
}

TEST(StaticInit, shouldKeepTheFieldsOfAMapLoadedBeforeTheLibrarysStatics) {
    EXPECT_EQ(g_seen.fields, 2u);
    EXPECT_EQ(g_seen.price_type, DATATYPES::DOUBLE);
}
