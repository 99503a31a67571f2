// The property lists that job blessing reads from the helper's own file.
#define BC_LABEL "com.velmora-labs.brindlecast.helper"

// The attribute "used" keeps the array in the program although no code refers to it. Label and
// service name both come from BC_LABEL and so cannot drift apart.
__attribute__((section(".brindlecast.launchd_plist"), used)) static const char kLaunchdPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>Label</key><string>" BC_LABEL "</string>"
    "<key>MachServices</key><dict><key>" BC_LABEL "</key><true/></dict>"
    "</dict></plist>\n";

// The client requirement contains double quotes, written as &quot; for XML; a parser returns them
// as plain quotes.
__attribute__((section(".brindlecast.info_plist"), used)) static const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>" BC_LABEL "</string>"
    "<key>SMAuthorizedClients</key><array><string>anchor apple generic and anchor trusted and identifier "
    "&quot;com.velmora-labs.brindlecast&quot; and certificate leaf [subject.OU] = &quot;7QK9ZB2VXM&quot;"
    "</string></array>"
    "</dict></plist>\n";
