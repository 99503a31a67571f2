// The user's defaults of one application: an XML property list at
// $XDG_CONFIG_HOME/<bundle id>/<bundle id>.plist ($HOME/.config when the
// variable is unset). Only the boolean values the application keeps are
// read and written; a missing or unreadable file reads as empty.
#pragma once
#include <string>

namespace platform::foundation {

class UserDefaults {
public:
    explicit UserDefaults(std::string bundleIdentifier);
    // False when the key is missing or not a boolean.
    bool boolForKey(const std::string& key) const;
    // Written at once (a new file renamed over the old one); false when the
    // file cannot be written.
    bool setBool(bool value, const std::string& key);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace platform::foundation
