// The volume's own directory "File System Metadata" (0, 0x520) and its
// three files, made with the root on a new volume's first writable mount.
// The directory links to the root by its name link only: the root's table
// has no row for it, so listings of the root never show it; it is reached
// by its id.
#include "fslib/refsfileobj.h"
#include "fslib/refsobjectrows.h"
#include "fslib/refsstream.h"

namespace VORN {

namespace {

struct MetadataFile {
    const char16_t* name;
    uint32_t units;
    uint64_t fileNumber;
};

// In the order they are made.
constexpr MetadataFile kFiles[] = {
    {u"Security Descriptor Stream", 26, REFS_METADATA_SECURITY_FILE},
    {u"Volume Direct IO File", 21, REFS_METADATA_DIRECT_IO_FILE},
    {u"Reparse Index", 13, REFS_METADATA_REPARSE_FILE},
};

const uint16_t* Units(const char16_t* s) { return reinterpret_cast<const uint16_t*>(s); }

// One file of the directory: its row with an attribute table, standard
// information, an empty unnamed data stream and its id row.
api::status_t MakeFile(CRefsObjectVolume* volume, CmsTrCtx* tr, CRefsNode* dir, const MetadataFile& f) {
    CRefsNode* node = volume->GetNode(f.fileNumber, REFS_METADATA_DIRECTORY_ID);
    if (!node) return api::ERR_NOMEMORY;
    node->securityId = dir->securityId;
    api::status_t st = node->Open(tr, Units(f.name), f.units, dir->DirectoryTable(), false, true, dir, false);
    if (!st) st = node->InitStdInfo(tr, false, 0);
    if (!st) st = node->AddDataRow(tr, 0);
    if (!st) st = CRefsNode::SetIdRow(tr, dir, f.fileNumber, node->NameKey(), 0, 0);
    if (!st) st = node->OpenDataStream(tr, volume->StreamVolume(), true, 0);
    if (!st) st = node->DataStream()->EnsureTableOpen(tr);
    if (!st) st = node->Flush(tr, true, nullptr);
    volume->PutNode(node);
    return st;
}

} // namespace

api::status_t RefsMakeMetadataDirectory(CRefsObjectVolume* volume, CmsTrCtx* tr, CRefsNode* root) {
    CRefsNode* node = volume->GetNode(0, REFS_METADATA_DIRECTORY_ID);
    if (!node) return api::ERR_NOMEMORY;
    node->securityId = root->securityId;
    static constexpr char16_t kName[] = u"File System Metadata";
    api::status_t st = node->Open(tr, Units(kName), 20, nullptr, false, false, root, false);
    // Numbers the directory hands out later start above its own files.
    if (!st) node->nextFileNumber = REFS_METADATA_REPARSE_FILE + 1;
    if (!st) st = node->InitStdInfo(tr, false, 0);
    if (!st) st = node->AddIndexRoot(tr);
    if (!st) st = node->AddNameLink(tr, 0);
    for (const MetadataFile& f : kFiles)
        if (!st) st = MakeFile(volume, tr, node, f);
    if (!st) st = node->Flush(tr, true, nullptr);
    volume->PutNode(node);
    return st;
}

} // namespace VORN
