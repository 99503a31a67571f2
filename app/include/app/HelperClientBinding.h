// The window's helper operations served by HelperClient: a new client per
// attach, its delegate messages passed on to the window's delegate, and its
// error objects turned into the texts the window shows and prints.
#pragma once
#include <memory>
#include <string>
#include "app/HelperOperations.h"
#include "app/helperclient.h"

namespace app {

// A new HelperClient behind the window's interface, or nothing with error
// set to the failure's description. Blocks: call it on a background queue.
std::shared_ptr<AttachedHelper> attachHelperClient(std::string& error);

// The error's debug description: domain, code, description and user info,
// as "Error Domain=<domain> Code=<code> \"<description>\" UserInfo={...}".
std::string errorDebugDescription(CFErrorRef error);

} // namespace app
