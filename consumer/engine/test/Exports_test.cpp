// What libtickwire shows to applications: the exported classes under the version TICKWIRE_,
// and nothing of the library's internals or of the modules linked into it.

#include "tickwire/Error.h"
#include "tickwire/Event.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using Korvane::Datafeed::Error;
using Korvane::Datafeed::Event;

namespace {

struct DynamicSymbol {
    std::string name;    // demangled
    std::string version; // as nm writes it, "@@TICKWIRE_" for the default version
};

std::vector<DynamicSymbol> defined_dynamic_symbols(const std::string& library)
{
    const std::string command = "nm -D -C --defined-only --with-symbol-versions " + library + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<DynamicSymbol> symbols;
    if (!pipe) return symbols;
    char line[4096];
    while (fgets(line, sizeof line, pipe.get())) {
        // "<address> <kind> <name>[@@VERSION]"
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        const auto first = text.find(' ');
        const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second == std::string::npos) continue;
        std::string name = text.substr(second + 1);
        std::string version;
        const auto at = name.rfind('@');
        if (at != std::string::npos && at > 0) {
            const auto start = name[at - 1] == '@' ? at - 1 : at;
            version = name.substr(start);
            name.erase(start);
        }
        symbols.push_back({name, version});
    }
    return symbols;
}

} // namespace

TEST(Exports, shouldVersionEveryExportedSymbolAsTickwire)
{
    const auto symbols = defined_dynamic_symbols(TICKWIRE_LIBRARY_PATH);
    ASSERT_FALSE(symbols.empty()) << "nm found no dynamic symbols in " << TICKWIRE_LIBRARY_PATH;
    bool saw_error = false, saw_event = false;
    for (const DynamicSymbol& s : symbols) {
        SCOPED_TRACE(s.name);
        // The version definition itself is listed as an absolute symbol named after it.
        if (s.name == "TICKWIRE_") continue;
        EXPECT_EQ("@@TICKWIRE_", s.version);
        if (s.name.rfind("Korvane::Datafeed::Error::", 0) == 0) saw_error = true;
        if (s.name.rfind("Korvane::Datafeed::Event::", 0) == 0) saw_event = true;
        for (const char* hidden : {"Korvane::Datafeed::JsonMessages", "Korvane::Datafeed::ResultMap",
                                   "Korvane::Datafeed::EventImpl", "Korvane::Datafeed::ErrorImpl", "qmx::",
                                   "vorn::", "rapidjson::", "zmq::", "boost::"}) {
            EXPECT_EQ(std::string::npos, s.name.find(hidden)) << "exports an internal symbol";
        }
    }
    EXPECT_TRUE(saw_error);
    EXPECT_TRUE(saw_event);
}

// The whole dynamic symbol table is the API: the consumer's exported classes and the message
// library's, and nothing of the engine or of the modules linked in.
TEST(Exports, shouldExportNothingOutsideTheApi)
{
    const auto symbols = defined_dynamic_symbols(TICKWIRE_LIBRARY_PATH);
    ASSERT_FALSE(symbols.empty());
    const std::vector<std::string> api = {
        "Korvane::Datafeed::Error::",
        "Korvane::Datafeed::Event::",
        "Korvane::Datafeed::FEConsumer::",
        "Korvane::Datafeed::FEConsumerOptions::",
        "Korvane::Datafeed::LogMessage::",
        "Korvane::Datafeed::operator<<(std::ostream&, Korvane::Datafeed::FEConsumerOptions const&)",
        "Korvane::Datafeed::split_message_topic_pv1(",
        "MD::",
        "typeinfo for MD::",
        "typeinfo name for MD::",
        "vtable for MD::",
    };
    std::vector<std::string> seen_prefixes;
    for (const DynamicSymbol& s : symbols) {
        if (s.name == "TICKWIRE_") continue;
        bool in_api = false;
        for (const std::string& prefix : api) {
            if (s.name.rfind(prefix, 0) == 0) {
                in_api = true;
                seen_prefixes.push_back(prefix);
            }
        }
        EXPECT_TRUE(in_api) << "exported outside the API: " << s.name;
    }
    for (const char* needed : {"Korvane::Datafeed::FEConsumer::", "Korvane::Datafeed::FEConsumerOptions::",
                               "Korvane::Datafeed::LogMessage::", "MD::"}) {
        EXPECT_NE(seen_prefixes.end(), std::find(seen_prefixes.begin(), seen_prefixes.end(), needed)) << needed;
    }
}

TEST(Exports, shouldResolveErrorAndEventUnderTheirVersionAtRunTime)
{
    void* self = dlopen(TICKWIRE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, self) << dlerror();
    // Korvane::Datafeed::Error::NoError and Korvane::Datafeed::Event::type() const.
    EXPECT_NE(nullptr, dlvsym(self, "_ZN7Korvane8Datafeed5Error7NoErrorE", "TICKWIRE_"));
    EXPECT_NE(nullptr, dlvsym(self, "_ZNK7Korvane8Datafeed5Event4typeEv", "TICKWIRE_"));
    // Internal classes stay out of reach.
    EXPECT_EQ(nullptr, dlsym(self, "_ZN7Korvane8Datafeed9EventImpl16EVENT_TYPE_NAMESE"));
    dlclose(self);

    // And the application side works through the shared library alone.
    const Error e(Error::TIMED_OUT, "Timed out in login");
    EXPECT_NE(Error::NoError, e);
    EXPECT_EQ("LOGIN", Event::to_string(Event::LOGIN));
    const Event event;
    EXPECT_EQ(Error::NoError, event.error());
}
