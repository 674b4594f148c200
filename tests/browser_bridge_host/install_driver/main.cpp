// Installs the native messaging manifest as the desktop program does, from
// the folder the desktop program is built in: its own folder is the first
// place where the manifest's host program is looked for. Prints "installed"
// or the error.
#include "services/browser/bridge/native_host.hpp"

#include <iostream>

int main() {
    auto installed = tovalo::services::browser::bridge::install_browser_native_messaging_host();
    if (!installed) {
        std::cout << "error " << installed.error().to_string() << std::endl;
        return 1;
    }
    std::cout << "installed" << std::endl;
    return 0;
}
