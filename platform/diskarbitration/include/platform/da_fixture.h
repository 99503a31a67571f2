// A mount picture built by tests in place of the live disks: disks with
// descriptions given whole, and their appearance, description changes and
// disappearance reported to the registered callbacks on the sessions'
// queues, exactly as the live monitor reports them.
#pragma once
#include <string>
#include "platform/DiskArbitration.h"

namespace platform::da {

// On: the live disks and events are replaced by an empty fixture; off: the
// fixture is dropped and the live disks come back.
void useFixture(bool on);

// Adds the disk, or replaces its description (retained; null for a disk
// that cannot be described), and reports it as appeared (new) or changed.
void fixturePut(const std::string& bsd, CFDictionaryRef description);
// Removes the disk and reports its disappearance (also for a disk the
// fixture does not hold, as a late event would).
void fixtureRemove(const std::string& bsd);

} // namespace platform::da
