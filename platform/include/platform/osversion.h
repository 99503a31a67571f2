// The operating-system version the programs compare against (the macOS
// numbering). Linux has no such number: it is configurable, and the default
// is a current system.
#pragma once

namespace platform::sysinfo {

struct OperatingSystemVersion {
    long majorVersion;
    long minorVersion;
    long patchVersion;
};

// The configured version: the last one set, else 10.15.7.
OperatingSystemVersion operatingSystemVersion();
// Tests select the older or newer paths of the programs.
void setOperatingSystemVersion(OperatingSystemVersion version);
void resetOperatingSystemVersion();

// True when the configured version is at least the one given.
bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version);

} // namespace platform::sysinfo
