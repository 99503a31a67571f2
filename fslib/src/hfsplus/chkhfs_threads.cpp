// Thread-record repairs: threads whose object is gone or of the other kind
// are deleted, objects without a matching thread get one, and missing
// threads of parents are rebuilt from the folder record that has the id.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

// Turns a key from a leaf into a host-order key. The copy is bounded by the buffer and the rest
// stays zero, so a short or overlong key reads no foreign bytes.
HfsCatalogKey HostKey(const uint8_t* key, uint32_t keySize) {
    alignas(8) uint8_t host[sizeof(HfsCatalogKey) + 8] = {};
    uint8_t disk[sizeof(HfsCatalogKey) + 8] = {};
    std::memcpy(disk, key, keySize < sizeof(disk) ? keySize : sizeof(disk));
    SwapCatalogKeyFromDisk(host, disk);
    HfsCatalogKey out;
    std::memcpy(&out, host, sizeof(out));
    // Code that copies or compares the name relies on this limit to stay inside the array.
    if (out.nameLength > HFS_CATALOG_NAME_MAX) out.nameLength = HFS_CATALOG_NAME_MAX;
    return out;
}

// A thread is found under the object's own id in the parent field with an empty name, so the key
// length is just 4 + 2 = 6.
HfsCatalogKey ThreadKey(uint32_t id) {
    HfsCatalogKey key{};
    key.keyLength = 6;
    key.parentID = id;
    return key;
}

} // namespace

// Checks both directions in one walk: each thread must lead to an object of its kind, and each
// object must have a thread that gives its parent and name. It only fills the list, so the tree
// does not change under the walk; FixThreads applies it.
api::status_t CCheckHfs::CollectThreadFixes() {
    return HfsForEachLeafRecord(m_catalog, m_sink, [this](const HfsRecordRef& ref) -> api::status_t {
        // Eight bytes cover the key up to its name length, and two the record type; shorter
        // records are passed over.
        if (ref.keySize < 8 || ref.dataSize < 2) return api::OK;
        const HfsCatalogKey key = HostKey(ref.record, ref.keySize);
        const uint16_t kind = api::GetBe16(ref.data);
        alignas(8) uint8_t record[sizeof(HfsCatalogThread)] = {};
        uint32_t length = 0;
        HfsThreadFix fix{};
        if (kind == HFS_REC_FOLDER_THREAD || kind == HFS_REC_FILE_THREAD) {
            if (ref.dataSize < 10) return api::OK;
            HfsCatalogKey object{};
            object.parentID = api::GetBe32(ref.data + 4);
            object.nameLength = api::GetBe16(ref.data + 8);
            // The name must fit both the array and the record. A name of 20 units needs 10 + 40 =
            // 50 bytes of data.
            if (object.nameLength > HFS_CATALOG_NAME_MAX || 10u + 2u * object.nameLength > ref.dataSize) return api::OK;
            for (uint32_t i = 0; i < object.nameLength; i++) object.name[i] = api::GetBe16(ref.data + 10 + 2 * i);
            object.keyLength = uint16_t(6 + 2 * object.nameLength);
            api::status_t st = m_catalog->SearchRecord(&object, object.parentID, record, sizeof(record), &length, nullptr);
            if (st && st != api::ERR_NOFILEEXISTS) return st;
            // 0 stands for "no such object" and matches neither kind, so a dangling thread takes
            // the same way as one of the wrong kind.
            const uint16_t found = st ? 0 : reinterpret_cast<const HfsCatalogFolder*>(record)->recordType;
            const uint16_t wanted = kind == HFS_REC_FOLDER_THREAD ? HFS_REC_FOLDER : HFS_REC_FILE;
            if (found == wanted) return api::OK;
            HFS_CHECK_MSG(m_sink, "Deleting thread for %u.", key.parentID);
            // The kind stays 0, which marks the entry as a deletion with nothing to insert.
            fix.id = key.parentID;
            return AddFix(&m_threadFixes, fix) ? api::OK : api::ERR_NOMEMORY;
        }
        if (kind != HFS_REC_FOLDER && kind != HFS_REC_FILE) {
            HFS_CHECK_MSG(m_sink, "Unknown record type %d.", int(kind));
            return api::OK;
        }
        // The id lies at offset 8 in folder and file records alike, so 12 bytes are enough for
        // both.
        if (ref.dataSize < 12) return api::OK;
        const uint32_t id = api::GetBe32(ref.data + 8);
        const HfsCatalogKey threadKey = ThreadKey(id);
        api::status_t st = m_catalog->SearchRecord(&threadKey, id, record, sizeof(record), &length, nullptr);
        if (st && st != api::ERR_NOFILEEXISTS) return st;
        fix.id = id;
        fix.kind = kind == HFS_REC_FOLDER ? HFS_REC_FOLDER_THREAD : HFS_REC_FILE_THREAD;
        fix.key = key;
        if (!st) {
            const auto* thread = reinterpret_cast<const HfsCatalogThread*>(record);
            // A record that is no thread at all gets no message here, but it is still replaced.
            if (thread->recordType != fix.kind) {
                if (thread->recordType == HFS_REC_FOLDER_THREAD || thread->recordType == HFS_REC_FILE_THREAD)
                    HFS_CHECK_MSG(m_sink,
                                  kind == HFS_REC_FILE ? "Type of file thread record mismatch for id=%u (found=%u)."
                                                       : "Type of folder thread record mismatch for id=%u (found=%u).",
                                  id, unsigned(thread->recordType));
            } else if (thread->parentID != key.parentID) {
                HFS_CHECK_MSG(m_sink, "parentID for id=%u do not match (fileKey=%u threadRecord=%u).", id, key.parentID,
                              thread->parentID);
            } else if (thread->nameLength != key.nameLength ||
                       std::memcmp(thread->name, key.name, key.nameLength * 2u) != 0) {
                HFS_CHECK_MSG(m_sink, "nodeName for id=%u do not match.", id);
            } else {
                return api::OK;
            }
            // Something already sits under the thread key, so it must be deleted before the
            // insert. Without a thread this stays false and the entry is a plain insert.
            fix.replace = true;
        }
        return AddFix(&m_threadFixes, fix) ? api::OK : api::ERR_NOMEMORY;
    });
}

// Parent and name are copied from the object's key, so that the thread leads back to exactly that
// record. The key must be free, since nothing is deleted here.
api::status_t CCheckHfs::InsertThread(uint32_t id, uint16_t kind, const HfsCatalogKey& objectKey) {
    HFS_CHECK_MSG(m_sink, "Creating thread record for id=%u.", id);
    alignas(8) HfsCatalogThread thread{};
    thread.recordType = kind;
    thread.parentID = objectKey.parentID;
    thread.nameLength = objectKey.nameLength;
    std::memcpy(thread.name, objectKey.name, objectKey.nameLength * 2u);
    const HfsCatalogKey key = ThreadKey(id);
    return m_catalog->InsertRecord(&key, id, &thread, 10u + 2u * objectKey.nameLength);
}

api::status_t CCheckHfs::FixThreads() {
    m_threadFixes.Reset();
    if (api::status_t st = CollectThreadFixes()) return st;
    // Deletions first: a thread of the wrong kind is listed both ways.
    for (uint32_t i = 0; i < m_threadFixes.Count(); i++) {
        const HfsThreadFix& fix = m_threadFixes[i];
        // A kind without replace means that no thread was found, so there is nothing to delete.
        if (fix.kind && !fix.replace) continue;
        const HfsCatalogKey key = ThreadKey(fix.id);
        const api::status_t st = m_catalog->DeleteRecord(&key, fix.id, false);
        // Not found is expected here. If folder 40 has a file thread, it is listed once as a
        // thread without its file and once as a folder with the wrong thread, so the second
        // deletion finds nothing.
        if (st && st != api::ERR_NOFILEEXISTS) return st;
    }
    for (uint32_t i = 0; i < m_threadFixes.Count(); i++) {
        const HfsThreadFix& fix = m_threadFixes[i];
        if (!fix.kind) continue;
        if (api::status_t st = InsertThread(fix.id, fix.kind, fix.key)) return st;
    }
    m_threadFixes.Clear();
    return CHfsTreeChecker::FlushNodes(m_catalog);
}

// A parent whose thread is still missing gets it back from its folder record.
api::status_t CCheckHfs::FixMissingThreads() {
    HFS_CHECK_MSG(m_sink, "Fixing %u missing threads.", m_missingThreadIds.Count());
    for (uint32_t i = 0; i < m_missingThreadIds.Count(); i++) {
        const uint32_t id = m_missingThreadIds[i];
        const HfsCatalogKey threadKey = ThreadKey(id);
        alignas(8) uint8_t record[sizeof(HfsCatalogThread)] = {};
        uint32_t length = 0;
        api::status_t st = m_catalog->SearchRecord(&threadKey, id, record, sizeof(record), &length, nullptr);
        if (!st) continue; // recreated by the thread repair
        if (st != api::ERR_NOFILEEXISTS) return st;
        HfsCatalogKey folderKey{};
        bool found = false;
        // Without its thread a folder's key cannot be looked up by id, so the whole leaf level is
        // walked. The first match is kept, and the insert waits until the walk is over.
        st = HfsForEachLeafRecord(m_catalog, m_sink, [&](const HfsRecordRef& ref) {
            if (!found && ref.keySize >= 8 && ref.dataSize == sizeof(HfsCatalogFolder) &&
                api::GetBe16(ref.data) == HFS_REC_FOLDER && api::GetBe32(ref.data + 8) == id) {
                folderKey = HostKey(ref.record, ref.keySize);
                found = true;
            }
            return api::OK;
        });
        if (st) return st;
        if (!found) {
            // Ids up to 15 are reserved by HFS+ for the system, so no substitute folder is made
            // for them. LostFoundFolder adds the thread itself, hence no InsertThread on this way.
            if (id > 15 && (st = LostFoundFolder(id))) return st;
            continue;
        }
        if ((st = InsertThread(id, HFS_REC_FOLDER_THREAD, folderKey))) return st;
    }
    m_missingThreadIds.Clear();
    return CHfsTreeChecker::FlushNodes(m_catalog);
}

// Each "." or ".." record moves to its replacement name, and its thread
// follows; an entry is tried once.
api::status_t CCheckHfs::FixNames() {
    HFS_CHECK_MSG(m_sink, "Fixing %u illegal name errors.", m_nameFixes.Count());
    for (uint32_t i = 0; i < m_nameFixes.Count(); i++) {
        const HfsNameFix& fix = m_nameFixes[i];
        alignas(8) uint8_t record[sizeof(HfsCatalogThread)] = {};
        uint32_t length = 0;
        // Makes sure that the new name is free; if it is taken, the entry is reported and the
        // record keeps its old name.
        api::status_t st = m_catalog->SearchRecord(&fix.replacement, fix.replacement.parentID, record,
                                                   sizeof(record), &length, nullptr);
        if (!st) {
            char name[1040];
            HfsUnitsToText(fix.replacement.name, fix.replacement.nameLength, name, sizeof(name));
            HFS_CHECK_MSG(m_sink, "replacement name \"%s\" already exists.", name);
            continue;
        }
        // The buffer has the size of a thread, the largest catalog record, so folder and file
        // records fit whole. The returned length is what the insert below writes.
        st = m_catalog->SearchRecord(&fix.found, fix.found.parentID, record, sizeof(record), &length, nullptr);
        const uint16_t kind = st ? 0 : reinterpret_cast<const HfsCatalogFolder*>(record)->recordType;
        // A kind of 0 means that the old record could not be read, and such an entry is passed
        // over.
        if (kind != HFS_REC_FOLDER && kind != HFS_REC_FILE) continue;
        if (m_catalog->InsertRecord(&fix.replacement, fix.replacement.parentID, record, length)) continue;
        // Inserted before the old one goes, so that a failure loses nothing.
        if (m_catalog->DeleteRecord(&fix.found, fix.found.parentID, false)) continue;
        const uint32_t id = reinterpret_cast<const HfsCatalogFolder*>(record)->folderID;
        const HfsCatalogKey threadKey = ThreadKey(id);
        alignas(8) HfsCatalogThread thread{};
        st = m_catalog->SearchRecord(&threadKey, id, &thread, sizeof(thread), &length, nullptr);
        // Some other record under this key must not be deleted as if it were the thread, so it is
        // treated as missing.
        if (!st && thread.recordType != HFS_REC_FOLDER_THREAD && thread.recordType != HFS_REC_FILE_THREAD)
            st = api::ERR_NOFILEEXISTS;
        // Deleted and inserted anew, because a name of another length changes the record's size.
        // Parent and type are kept from the thread just read.
        if (!st) st = m_catalog->DeleteRecord(&threadKey, id, false);
        if (!st) {
            thread.nameLength = fix.replacement.nameLength;
            std::memcpy(thread.name, fix.replacement.name, thread.nameLength * 2u);
            st = m_catalog->InsertRecord(&threadKey, id, &thread, 10u + 2u * thread.nameLength);
        }
        // Only the thread is affected by a failure here; the object already stands under its new
        // name.
        if (st) HFS_CHECK_MSG(m_sink, "Failed to repair name.");
    }
    m_nameFixes.Clear();
    return CHfsTreeChecker::FlushNodes(m_catalog);
}

} // namespace VORN
