/*
 * Accepts device names of 1 to 64 letters, digits, '-' or '_', with a letter or digit first.
 */
#include "platform/devicename.h"
#include <cctype>

namespace platform {

bool isPlainDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 64 || !isalnum(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

} // namespace platform
