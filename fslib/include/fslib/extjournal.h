// The JBD2 journal of an ext3/ext4 volume, as the superblock object uses it
// at mount: Load tells whether the log holds transactions to replay, Replay
// writes them into the volume, WriteSuperBlock stores the journal
// superblock back, Close lets go of everything before the object goes.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "fslib/fsobject.h"

namespace VORN::ExtFS2 {

class CExtSuperBlock;

inline constexpr uint32_t EXT_JOURNAL_MAGIC = 0xC03B3998;

// Flags Load hands back with a result of 0.
inline constexpr uint32_t EXT_JOURNAL_CLEAR_RECOVER = 0x1; // the caller clears needs-recovery
inline constexpr uint32_t EXT_JOURNAL_WRITE_SUPER = 0x2;   // the caller writes the journal superblock back

class CExtJournal : public UMemBased<CExtJournal> {
public:
    explicit CExtJournal(api::IMemoryManager* mm) : UMemBased(mm) {}
    ~CExtJournal() = default;
    void Destroy() { Delete(this); }

    // 0 when the journal is ready (flags may ask the caller for more),
    // ERR_FS_JOURNAL when the log holds transactions to replay, or a failure.
    api::status_t Load(CExtSuperBlock* sb, uint32_t* flags);
    api::status_t Replay();
    api::status_t WriteSuperBlock();
    void Close();

    bool IsLoaded() const { return m_loaded != 0; }
    bool IsReady() const { return m_ready != 0; }

private:
    CExtSuperBlock* m_superBlock = nullptr;
    api::ILog* m_log = nullptr;
    uint8_t m_loaded = 0;
    uint8_t m_ready = 0;
};

} // namespace VORN::ExtFS2
