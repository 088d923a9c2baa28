// Small program run by scripts/demo: shows what the libraries can do with the bundled data.
#include "MD_TypeMap.h"

#include <cstdio>

int main() {
    const MD::MD_TypeMap& types = MD::MD_TypeMap::instance();
    for (auto it = types.begin(); it != types.end(); ++it)
        std::printf("%-12s id %2u size %2u\n", it->first.c_str(), unsigned(it->second.id),
                    unsigned(it->second.size));
    return 0;
}
