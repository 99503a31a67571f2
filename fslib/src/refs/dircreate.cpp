// Creating files, directories and special files in a ReFS v3 directory.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsstream.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

// Initial data and attributes of an object of a mode.
struct NewObject {
    uint32_t attributes = 0;
    uint8_t* data = nullptr;   // memory manager's
    uint64_t length = 0;
};

void PutDevice(uint8_t out[24], const char* tag, uint32_t device) {
    std::memcpy(out, tag, 8);
    api::PutLe64(out + 8, RefsDeviceMinor(device));
    api::PutLe64(out + 16, RefsDeviceMajor(device));
}

} // namespace

api::status_t CDirRefs::CreateChild(CmsTrCtx* tr, const uint16_t* name, uint32_t units, uint32_t attributes,
                                    const uint8_t* data, uint64_t dataLength, CFSObject** out) {
    const bool directory = (attributes & REFS_ATTR_DIRECTORY) != 0;
    uint64_t fileNumber = 0, directoryId = m_node->DirectoryId();
    if (directory) {
        // No directory id is left.
        if (!(directoryId = m_volume->NextDirectoryId())) return REFS_DISK_FULL;
    } else if (api::status_t st = m_node->TakeFileNumber(tr, &fileNumber)) {
        return st;
    }
    CRefsNode* node = m_volume->GetNode(fileNumber, directoryId);
    if (!node) return api::ERR_NOMEMORY;
    // An id just handed out has no stored object: a node the map still
    // holds for it is taken as it is.
    const bool fresh = (node->State() & REFS_FSNODE_NEW) && !node->AttributeTable();
    node->securityId = m_node->securityId;
    api::status_t st = api::OK;
    if (fresh && directory) {
        st = node->Open(tr, name, units, nullptr, false, false, m_node, false);
        if (!st) st = node->InitStdInfo(tr, false, attributes);
        if (!st) st = node->AddIndexRoot(tr);
        if (!st) st = node->AddNameLink(tr, 0);
        if (!st) {
            RefsDirLink link;
            node->BuildDirLink(&link);
            uint8_t value[REFS_DIRLINK_SIZE];
            RefsPutDirLink(link, value);
            st = RefsInsertPlain(m_node->DirectoryTable(), tr,
                                 {node->NameKeyLength() - 2, node->NameKey() + 2, sizeof(value), value}, 0x5A);
        }
    } else if (fresh) {
        st = node->Open(tr, name, units, m_node->DirectoryTable(), false, true, m_node, false);
        if (!st) st = node->InitStdInfo(tr, false, attributes);
        if (!st) st = node->AddDataRow(tr, 0);
        if (!st) st = CRefsNode::SetIdRow(tr, m_node, fileNumber, node->NameKey(), 0, 0);
        if (!st) st = node->OpenDataStream(tr, m_volume->StreamVolume(), true, 0);
        if (!st) st = node->DataStream()->EnsureTableOpen(tr);
        uint64_t written = 0;
        // The initial data is small and part of the creation: no step of its
        // growth may commit the new rows before the object is whole.
        if (!st && dataLength) {
            node->DataStream()->commitSteps = false;
            st = node->WriteData(tr, 0, data, dataLength, &written);
            node->DataStream()->commitSteps = true;
        }
    }
    if (!st) st = ChildObject(tr, node, name, units, out);
    m_volume->PutNode(node);
    if (st) return st;
    m_node->Touch(REFS_TOUCH_WRITE);
    return api::OK;
}

api::status_t CDirRefs::CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode,
                                      uint32_t device, const char* linkTarget, CFSObject** out) {
    api::ILog* log = m_volume->Log();
    if (out) *out = nullptr;
    if (!m_node) return API_ERR(log, api::ERR_INVALIDARG);
    if (!name || !length) return API_ERR(log, api::ERR_INVALIDARG);
    // An unlinked directory takes no new names: its rows go at its last close.
    if (m_node->State() & (REFS_FSNODE_DELETE_PENDING | REFS_FSNODE_DELETED)) return api::ERR_NOFILEEXISTS;
    CUStr u(GetMemoryManager());
    if (api::status_t st = u.Assign(encoding, name, int64_t(length), m_volume->StringManager()))
        return API_ERR(log, st);
    if (u.GetLength() == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (u.GetLength() > REFS_MAX_NAME_UNITS) return API_ERR(log, api::ERR_NAMETOOLONG);

    NewObject o;
    api::IMemoryManager* mm = GetMemoryManager();
    switch (mode & 0xF000) {
    case 0x1000: o.attributes = REFS_ATTR_SYSTEM; break;
    case 0x2000:
    case 0x6000:
        o.attributes = REFS_ATTR_DEVICE;
        o.length = 24;
        o.data = static_cast<uint8_t*>(mm->Alloc(24, 0));
        if (!o.data) return API_ERR(log, api::ERR_NOMEMORY);
        PutDevice(o.data, (mode & 0xF000) == 0x2000 ? "IntxCHR" : "IntxBLK", device);
        break;
    case 0x4000: o.attributes = REFS_ATTR_DIRECTORY; break;
    case 0xA000: {
        o.attributes = REFS_ATTR_SYSTEM;
        void* link = nullptr;
        const uint64_t targetLength = linkTarget ? std::strlen(linkTarget) + 1 : 0;
        if (api::status_t st = m_volume->MakeLinkData(linkTarget, targetLength, &link, &o.length))
            return API_ERR(log, st);
        o.data = static_cast<uint8_t*>(link);
        break;
    }
    case 0xC000:
        o.attributes = REFS_ATTR_SYSTEM;
        o.length = 1;
        o.data = static_cast<uint8_t*>(mm->Alloc(1, 0));
        if (!o.data) return API_ERR(log, api::ERR_NOMEMORY);
        o.data[0] = 0;
        break;
    default: break;
    }
    if (!(mode & 0x92)) o.attributes |= REFS_ATTR_READONLY;

    CFSObject* made = nullptr;
    const api::status_t st = RefsRunOperation(
        m_volume, false,
        [&](CmsTrCtx* tr) -> api::status_t {
            uint64_t fileNumber = 0, directoryId = 0;
            CRefsNode* old = nullptr;
            api::status_t s = Lookup(tr, u.GetBuffer(), u.GetLength(), &fileNumber, &directoryId, &old);
            if (!s) {
                // Only an unlinked object still open may be in the way.
                if (!(old->State() & REFS_FSNODE_DELETE_PENDING)) s = api::ERR_ALREADYEXISTS;
                else if (!old->IsDirectory()) s = m_volume->MoveToOrphans(this, u.GetBuffer(), u.GetLength(), old);
                else s = old->DeleteUnlinked(tr, nullptr);
                m_volume->PutNode(old);
                if (s) return s;
            } else if (s != api::ERR_NOFILEEXISTS) {
                return s;
            }
            return CreateChild(tr, u.GetBuffer(), u.GetLength(), o.attributes, o.data, o.length, &made);
        },
        [&](CmsTrCtx*) {
            // The object of a rolled-back creation stands for nothing: it
            // goes with its node, so that the retry makes both afresh.
            if (made && m_childMade) made->Destroy();
            made = nullptr;
        });
    if (o.data) mm->Free(o.data);
    if (st) return st == api::ERR_ALREADYEXISTS ? st : API_ERR(log, st);
    if (out) *out = made;
    else if (made && m_childMade) {
        // Nobody to hand it to; a failed close still lets it go.
        const api::status_t closed = made->Flush(1);
        if (closed) made->Destroy();
        return closed;
    }
    return api::OK;
}

} // namespace VORN
