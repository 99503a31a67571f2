// The partition type GUIDs of a GPT disk, by starting block.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace platform::iokit {

// Reads the GPT of the open disk (blocks of sectorSize bytes); start block
// -> type GUID text (upper case). Empty when there is no valid GPT.
std::map<uint64_t, std::string> readGptTypes(int fd, uint32_t sectorSize);

// The GUID text of 16 bytes in the on-disk (mixed-endian) layout.
std::string guidText(const uint8_t* bytes);

} // namespace platform::iokit
