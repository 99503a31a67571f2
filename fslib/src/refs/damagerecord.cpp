// Damage records: made where a node read fails, freed by whoever holds them
// last (the transaction at the end of its operation, or the cut).
#include <new>
#include "fslib/refsdamage.h"

namespace VORN {

CmsDamageRecord* RefsNewDamageRecord(uint8_t level, uint64_t address, const uint8_t* key, uint32_t keyLength,
                                     bool keyBefore) {
    auto* r = new (std::nothrow) CmsDamageRecord;
    if (!r) return nullptr;
    r->level = level;
    r->address = address;
    try {
        if (keyLength) r->key.assign(key, key + keyLength);
    } catch (...) {
        delete r;
        return nullptr;
    }
    r->keyBefore = keyBefore;
    if (!keyLength || keyBefore) r->flags |= REFS_DAMAGE_NO_KEY;
    return r;
}

void RefsFreeDamageRecord(CmsDamageRecord* record) { delete record; }

} // namespace VORN
