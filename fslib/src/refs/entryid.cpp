// The id a directory's name row names.
#include "api/byteorder.h"
#include "fslib/refsobjectrows.h"

namespace VORN {

api::status_t RefsEntryId(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength,
                          uint64_t directoryId, uint64_t* fileNumber, uint64_t* dirId) {
    const uint16_t kind = keyLength >= 4 && api::GetLe16(key) == REFS_ROW_NAME ? api::GetLe16(key + 2) : 0;
    if (kind == REFS_ENTRY_FILE) {
        const uint8_t* record = nullptr;
        uint32_t recordLength = 0;
        RefsStdInfo info;
        if (RefsValueStdInfo(value, valueLength, &record, &recordLength) ||
            RefsGetStdInfo(record, recordLength, &info))
            return REFS_TOO_SHORT;
        RefsStdInfoFileId(info, directoryId, fileNumber, dirId);
        return api::OK;
    }
    if (kind != REFS_ENTRY_DIRECTORY) return api::ERR_NOFILEEXISTS;
    // Only the link's first 16 bytes are read: (0, directory id). A shorter
    // one is a malformed name row, as the listing reports it.
    if (valueLength < 16) return REFS_TOO_SHORT;
    if (api::GetLe64(value) != 0) return api::ERR_NOFILEEXISTS;
    *fileNumber = 0;
    *dirId = api::GetLe64(value + 8);
    return api::OK;
}

} // namespace VORN
