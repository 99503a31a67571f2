// Objects of a ReFS v3 volume opened by id, for callers without a path: a
// directory by its directory id, a file through its id row in its
// directory, following the row's link to where the file lives now.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsobjectrows.h"

namespace VORN {

namespace {

// What one search opened: objects made for it go when it fails, and the
// directories it only passed through go when it ends.
struct Opened {
    CDirRefs* dirs[2] = {};
    uint32_t dirCount = 0;
    CFSObject* answer = nullptr;
    bool answerMade = false;
};

// The directory object of a directory id: the one open on its node, or a
// new one without a parent or a name.
api::status_t DirectoryById(CRefsObjectVolume* volume, CmsTrCtx* tr, uint64_t directoryId, Opened* opened,
                            CDirRefs** out) {
    CRefsNode* node = volume->GetNode(0, directoryId);
    if (!node) return api::ERR_NOMEMORY;
    api::status_t st = api::OK;
    if (node->owner) {
        *out = node->owner->GetKind() == 1 ? static_cast<CDirRefs*>(node->owner) : nullptr;
        if (!*out) st = REFS_DISK_CORRUPT;
    } else {
        auto* dir = CFSObject::New<CDirRefs>(volume->MemoryManager(), volume);
        st = dir ? dir->Init(tr, node, nullptr, nullptr, 0, true, false) : api::ERR_NOMEMORY;
        if (dir && st) dir->Destroy();
        if (!st) {
            opened->dirs[opened->dirCount++] = dir;
            *out = dir;
        }
    }
    volume->PutNode(node);
    return st;
}

// The id row of fileNumber in dir's table, copied out (REFS_NOT_FOUND when
// there is none).
api::status_t ReadIdRow(CmsTrCtx* tr, CDirRefs* dir, uint64_t fileNumber, uint8_t* value, uint32_t capacity,
                        uint32_t* length) {
    CmsBPlusTable* table = dir->Node() ? dir->Node()->DirectoryTable() : nullptr;
    if (!table) return REFS_NOT_FOUND;
    uint8_t key[REFS_ID_KEY_SIZE];
    RefsIdKey(fileNumber, key);
    CmsRow row{};
    CmsNodeRef ref{};
    api::status_t st = table->FindRowAt(tr, {sizeof(key), key, 0, nullptr}, 0, &row, &ref, nullptr);
    if (!st && (row.keyLength != sizeof(key) || std::memcmp(row.key, key, sizeof(key)) != 0)) st = REFS_NOT_FOUND;
    if (!st) {
        *length = row.valueLength < capacity ? row.valueLength : capacity;
        std::memcpy(value, row.value, *length);
    }
    tr->ReleaseNodeRef(&ref);
    return st;
}

} // namespace

api::status_t RefsOpenById(CRefsObjectVolume* volume, uint64_t fileNumber, uint64_t directoryId, bool openOnly,
                           CFSObject** out) {
    api::ILog* log = volume->Log();
    *out = nullptr;
    if (CRefsNode* node = volume->FindNode(fileNumber, directoryId))
        if (node->owner) {
            // One count for every holder: the caller's release drops only
            // its own reference.
            node->owner->AddIdRef();
            *out = node->owner;
            return api::OK;
        }
    if (openOnly) return api::ERR_NOFILEEXISTS;
    Opened opened;
    const api::status_t st = RefsRunOperation(
        volume, false,
        [&](CmsTrCtx* tr) -> api::status_t {
            CDirRefs* dir = nullptr;
            if (api::status_t s = DirectoryById(volume, tr, directoryId, &opened, &dir)) return s;
            if (fileNumber == 0) {
                opened.answer = dir;
                opened.answerMade = opened.dirCount != 0;
                if (opened.answerMade) opened.dirCount = 0;   // the caller's now
                return api::OK;
            }
            uint64_t number = fileNumber;
            for (bool followed = false;;) {
                uint8_t value[12 + 2 * REFS_MAX_NAME_UNITS + 8];
                uint32_t length = 0;
                api::status_t s = ReadIdRow(tr, dir, number, value, sizeof(value), &length);
                if (s == REFS_NOT_FOUND) return api::ERR_NOFILEEXISTS;
                if (s) return s;
                RefsIdRow idRow{};
                if (RefsParseIdValue(value, length, &idRow)) return api::ERR_NOFILEEXISTS;
                if (idRow.redirect) {
                    // One link at most, and never back to where it starts.
                    if (followed || idRow.directoryId == dir->Node()->DirectoryId() || idRow.fileNumber == 0)
                        return API_ERR(log, api::ERR_INVALIDARG);
                    followed = true;
                    if ((s = DirectoryById(volume, tr, idRow.directoryId, &opened, &dir))) return s;
                    number = idRow.fileNumber;
                    continue;
                }
                if (idRow.units == 0 || idRow.units > REFS_MAX_NAME_UNITS) return api::ERR_NOFILEEXISTS;
                uint16_t name[REFS_MAX_NAME_UNITS];
                for (uint32_t i = 0; i < idRow.units; ++i) name[i] = api::GetLe16(idRow.name + 2 * i);
                CRefsNode* node = volume->GetNode(fileNumber, directoryId);
                if (!node) return api::ERR_NOMEMORY;
                auto* file = CFSObject::New<CFileRefs>(volume->MemoryManager(), volume);
                s = file ? file->Init(tr, node, dir, name, idRow.units, true) : api::ERR_NOMEMORY;
                volume->PutNode(node);
                if (s) {
                    if (file) file->Destroy();
                    return s;
                }
                opened.answer = file;
                opened.answerMade = true;
                return api::OK;
            }
        },
        [&](CmsTrCtx*) {
            // A rolled-back search leaves no object behind.
            if (opened.answerMade) opened.answer->Destroy();
            opened.answer = nullptr;
            opened.answerMade = false;
            while (opened.dirCount) opened.dirs[--opened.dirCount]->Destroy();
        });
    // Directories opened only on the way go again; a file found in one is
    // left without a parent object (its node keeps the directory's).
    while (opened.dirCount) RefsCloseHome(opened.dirs[--opened.dirCount]);
    // A directory id without a table names nothing.
    if (st == api::ERR_NOFILEEXISTS || st == REFS_NOT_FOUND) return api::ERR_NOFILEEXISTS;
    if (st) return API_ERR(log, st);
    opened.answer->AddIdRef();
    *out = opened.answer;
    return api::OK;
}

} // namespace VORN
