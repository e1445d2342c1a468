// Tavrin: lists the readers, or switches the HID tokens into smart-card reader mode, once or for
// every HID device that arrives.
#include "hidreader/bridge/configuration.h"
#include "hidreader/bridge/tavrin.h"
#include "hidreader/bridge/trace.h"

#include "pkcs11/core/module_path.h"

#include <cstdlib>

namespace {

void applyConfiguration() {
    char path[260] = {};
    GetCurrentModulePath(path, sizeof path);
    const Configuration* configuration = Configuration::GetInstance(path);
    if (const char* level = configuration->getValue("debug_level");
        level && *level >= '0' && *level <= '9')
        currentLogLevel = *level - '0';
}

}  // namespace

int main(int argc, char** argv) {
    applyConfiguration();
    const TavrinOptions options = parseTavrinArguments(argc, argv);
    if (options.follow) {
        auto source = makeUdevArrivals();
        followArrivals(*source, ConvertAll, 500);
        return 0;
    }
    return int(ConvertAll(options.mode) & 0xFF);
}
