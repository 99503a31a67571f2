// The entry record a directory's name row decodes into.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsobjectrows.h"

namespace VORN {

CRefsEntry::~CRefsEntry() {
    if (m_buffer) m_memMgr->Free(m_buffer);
}

// Decodes one name row into the link and into a flat copy in the entry's buffer. Each failure
// returns before the buffer or a field is changed, so an entry parsed earlier keeps its old
// record. The buffer is reused from call to call and only ever grows.
api::status_t CRefsEntry::Parse(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength,
                                uint64_t directoryId, uint64_t directoryValue96) {
    if (!key || keyLength < 4 || keyLength > REFS_MAX_NAME_KEY) return REFS_TOO_SHORT;
    const uint16_t type = api::GetLe16(key), kind = api::GetLe16(key + 2);
    if (type != REFS_ROW_NAME || (kind != REFS_ENTRY_FILE && kind != REFS_ENTRY_DIRECTORY)) return REFS_DISK_CORRUPT;
    // Zeroed first, so a link field the file branch doesn't set stays 0.
    RefsDirLink link{};
    if (kind == REFS_ENTRY_DIRECTORY) {
        if (api::status_t st = RefsGetDirLink(value, valueLength, &link)) return st;
    } else {
        const uint8_t* record = nullptr;
        uint32_t recordLength = 0;
        if (api::status_t st = RefsValueStdInfo(value, valueLength, &record, &recordLength)) return st;
        RefsStdInfo s;
        if (RefsGetStdInfo(record, recordLength, &s)) return REFS_TOO_SHORT;
        // A home id only counts when the current number is not below the
        // directory's own kept value.
        if (s.homeDirectoryId && s.fileNumber >= directoryValue96) {
            // With a kept value of 8, a file numbered 9 takes its home ids; one numbered 7 falls
            // to the branch below and gets the listed directory's id.
            link.fileNumber = s.homeFileNumber;
            link.directoryId = s.homeDirectoryId;
        } else {
            link.fileNumber = s.fileNumber;
            link.directoryId = directoryId;
        }
        link.creationTime = s.creationTime;
        link.lastWriteTime = s.lastWriteTime;
        link.changeTime = s.changeTime;
        link.accessTime = s.accessTime;
        link.allocatedSize = s.allocatedSize;
        link.dataSize = s.dataSize;
        link.attributes = s.attributes;
        link.value84 = s.value84;
    }
    // The name is what follows the two 16-bit tags: a 14-byte key holds 10 name bytes, a 4-byte
    // key an empty name.
    const uint32_t nameBytes = keyLength - 4;
    if (nameBytes + REFS_DIRLINK_SIZE + 8 > m_capacity) {
        const uint32_t want = nameBytes + 110;
        auto* grown = static_cast<uint8_t*>(m_memMgr->Alloc(want, 0));
        // The old buffer is freed only once the new one exists; its content isn't copied, as the
        // record is written afresh below.
        if (!grown) return api::ERR_NOMEMORY;
        if (m_buffer) m_memMgr->Free(m_buffer);
        m_buffer = grown;
        m_capacity = want;
    }
    RefsPutDirLink(link, m_buffer);
    // After the link come four 16-bit fields (zero, name bytes, row type, kind), then the name
    // without a terminator.
    uint8_t* tail = m_buffer + REFS_DIRLINK_SIZE;
    api::PutLe16(tail, 0);
    api::PutLe16(tail + 2, uint16_t(nameBytes));
    api::PutLe16(tail + 4, type);
    api::PutLe16(tail + 6, kind);
    std::memcpy(tail + 8, key + 4, nameBytes);
    m_link = link;
    m_kind = kind;
    m_nameBytes = uint16_t(nameBytes);
    return api::OK;
}

} // namespace VORN
