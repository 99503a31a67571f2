// The user's standard folders. The Library folder is $HOME/Library, kept
// literally, so that logs land in ~/Library/Logs/<bundle id>.
#pragma once
#include <optional>
#include <string>

namespace platform::foundation {

// Nothing when HOME is unset or empty.
std::optional<std::string> userLibraryDirectory();
// mkdir -p with mode 0755; false when a part cannot be made or is not a
// folder.
bool createDirectory(const std::string& path);

} // namespace platform::foundation
