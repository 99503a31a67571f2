// Engine command entry points: each call gets its own child memory manager
// and "ite" log, builds its tree, runs the algorithm and releases everything
// in reverse order before it returns.
#include <new>

#include "api/trace.h"
#include "copyfiles.h"
#include "migrate.h"
#include "ite/commands.h"
#include "ite/filetree.h"
#include "ite/mergesplit.h"
#include "ite/protectedrwblock.h"

namespace ite {

namespace {

// The services of one command call.
class CommandScope {
public:
    // A null registry or a failed child manager leaves Memory() null. The commands must test that
    // before they call NewTree, which allocates without a check of its own.
    explicit CommandScope(api::IInterface* registry) : m_registry(registry) {
        if (!registry) return;
        m_log = GetIteLog(registry);
        auto* parent = static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
        // Reset on failure so that the destructor does not destroy a manager that was never made.
        if (parent && parent->CreateChild(0, &m_mm) != api::OK) m_mm = nullptr;
        m_msg = static_cast<api::IMessage*>(registry->GetInterface(api::IID_MESSAGE));
    }
    // The tree goes first because it lives in the child manager's memory. The log goes last, so it
    // is still there while the others are torn down.
    ~CommandScope() {
        if (m_tree) m_tree->Release();
        if (m_titled && m_msg) m_msg->End();
        if (m_mm) m_mm->Destroy();
        if (m_log) m_log->Release();
    }
    // A copy would release the same tree, manager and log a second time.
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

    api::IMemoryManager* Memory() const { return m_mm; }
    api::ILog* Log() const { return m_log; }
    // A zero-filled tree of the child manager, or null.
    UFileTree* NewTree() {
        void* mem = m_mm->Alloc(sizeof(UFileTree), api::MEM_ZERO);
        if (!mem) return nullptr;
        // The scope keeps the pointer and releases the tree; the caller only borrows it. Call this
        // once for each scope, since a second tree would take the place of the first in m_tree.
        m_tree = ::new (mem) UFileTree(m_mm, m_registry, m_log, false);
        return m_tree;
    }
    // Releases the tree now (before what must outlive it goes).
    void ReleaseTree() {
        if (m_tree) m_tree->Release();
        // Cleared so that the destructor does not release the tree again.
        m_tree = nullptr;
    }
    void Title(const char* text) {
        if (!m_msg) return;
        // The text is passed as an argument, so a percent sign in it is not taken as a format.
        m_msg->Begin("%s", text);
        m_titled = true;
    }

private:
    api::IInterface* m_registry;
    api::ILog* m_log = nullptr;
    api::IMemoryManager* m_mm = nullptr;
    api::IMessage* m_msg = nullptr;
    UFileTree* m_tree = nullptr;
    // Set once Begin was called, so that End is sent only for a title that was really opened.
    bool m_titled = false;
};

} // namespace

} // namespace ite

// Converts the volume on device through a tree of its own. The status of Init or ConvertFS is kept
// in st while the tree and the overlay are released, so the cleanup is the same for success and
// failure.
api::status_t ITE_ConvertFs(api::IInterface* registry, api::IDeviceRWBlock* device, uint64_t targetType,
                            uint32_t clusterSize, uint8_t labelEncoding, const void* label, const void* formatOptions,
                            uint64_t flags, api::IDeviceRWBlock* tmp, uint8_t excludeEncoding, const void* excludeList) {
    if (!registry || !device) return api::ERR_INVALIDARG;
    // Stays null unless ConvertFS hands an overlay back, which is why the pointer is tested later
    // and not the status.
    ite::CProtectedRWBlock* overlay = nullptr;
    api::status_t st;
    {
        ite::CommandScope scope(registry);
        // A child manager that could not be created is reported as an invalid argument too, not as
        // lack of memory.
        if (!scope.Memory()) return API_ERR(scope.Log(), api::ERR_INVALIDARG);
        if (scope.Log())
            scope.Log()->Print(api::LOG_M, 2, "ITE_ConvertFs flags=0x%lx fs=0x%lx", static_cast<unsigned long>(flags),
                               static_cast<unsigned long>(targetType));
        ite::UFileTree* tree = scope.NewTree();
        if (!tree) return API_ERR(scope.Log(), api::ERR_NOMEMORY);
        scope.Title("Convert File System...");
        st = tree->Init(device, nullptr, true);
        if (st == api::OK)
            st = ite::ConvertFS(tree, device, 0, 0, targetType, clusterSize, labelEncoding, label, formatOptions, tmp,
                                flags, excludeEncoding, excludeList, &overlay);
        // The overlay outlives the tree that was built on it.
        scope.ReleaseTree();
        // Must stay inside the block: at its closing brace the scope destroys the command's memory
        // manager.
        if (overlay) overlay->Release();
    }
    return st;
}

// Merges source into target. The tree is built on a view of source, while target goes straight to
// MergeVolumes together with the devices holder.
api::status_t ITE_MergeFs(api::IInterface* registry, api::IDeviceRWBlock* target, api::IDeviceRWBlock* source,
                          uint64_t offset, uint64_t size, uint64_t flags, api::IDeviceRWBlock* tmp, uint8_t encoding,
                          const void* folder, const void* excludeList) {
    if (!registry || !target || !source) return api::ERR_INVALIDARG;
    // The encoding says how the two names are to be read, so 0 is accepted only when neither is
    // given.
    if (!encoding && (folder || excludeList)) return api::ERR_INVALIDARG;
    api::status_t st;
    {
        ite::CommandScope scope(registry);
        if (!scope.Memory()) return API_ERR(scope.Log(), api::ERR_INVALIDARG);
        // Released after the tree, before the command's memory goes.
        ite::InPlaceDevices devices;
        if (scope.Log())
            scope.Log()->Print(api::LOG_M, 2, "ITE_MergeFs flags=0x%lx size=0x%llX offset=0x%llx",
                               static_cast<unsigned long>(flags), static_cast<unsigned long long>(size),
                               static_cast<unsigned long long>(offset));
        static const char kFolder[] = "/merged_files";
        static const char16_t kFolder16[] = u"/merged_files";
        // Encodings 2 and 4 get the 16-bit literal, all others the narrow one. A call with
        // encoding 4 and no folder thus merges into u"/merged_files".
        if (!folder) folder = (encoding == 2 || encoding == 4) ? static_cast<const void*>(kFolder16) : kFolder;
        // A 0 here means that the caller gave no names, so the folder is the narrow default, and 1
        // is the encoding passed along with it.
        if (!encoding) encoding = 1;
        ite::UFileTree* tree = scope.NewTree();
        if (!tree) return API_ERR(scope.Log(), api::ERR_NOMEMORY);
        scope.Title("Merge volumes...");
        // The view is a local declared after the scope, so it is destroyed before the scope's
        // destructor runs. The tree built on it therefore has to be released explicitly at the end
        // of the block.
        ite::CRoRWBlock view(source);
        st = tree->Init(&view, nullptr, false);
        if (st == api::OK)
            st = ite::MergeVolumes(tree, devices, target, offset, size, flags, tmp, encoding, folder, excludeList);
        // The overlay and the view outlive the tree that was built on them.
        scope.ReleaseTree();
    }
    return st;
}

// Splits the volume into a first part of size1 and a second part of size2 at offset2. Nothing here
// has to outlive the tree, so the scope's destructor does all the releasing and no inner block is
// needed.
api::status_t ITE_SplitFs(api::IInterface* registry, api::IDeviceRWBlock* device, uint64_t size1, uint64_t offset2,
                          uint64_t size2, uint64_t flags, api::IDeviceRWBlock* tmp, uint8_t encoding,
                          const void* pathList, const void* excludeList) {
    // Neither part may be empty, and the second may not start inside the first. With a size1 of
    // 0x1000, an offset2 of 0x1000 is accepted and 0xFFF is refused; a gap between the two is
    // allowed.
    if (!registry || !device || !size1 || offset2 < size1 || !size2) return api::ERR_INVALIDARG;
    if (!encoding && (pathList || excludeList)) return api::ERR_INVALIDARG;
    ite::CommandScope scope(registry);
    if (!scope.Memory()) return API_ERR(scope.Log(), api::ERR_INVALIDARG);
    if (scope.Log())
        scope.Log()->Print(api::LOG_M, 2, "ITE_SplitFs flags=0x%lx size1=0x%llx offset2=0x%llx size2=0x%llx",
                           static_cast<unsigned long>(flags), static_cast<unsigned long long>(size1),
                           static_cast<unsigned long long>(offset2), static_cast<unsigned long long>(size2));
    ite::UFileTree* tree = scope.NewTree();
    if (!tree) return API_ERR(scope.Log(), api::ERR_NOMEMORY);
    scope.Title("Split volume...");
    api::status_t st = tree->Init(device, nullptr, true);
    // SplitVolume runs only on a tree that was initialised; otherwise the status of Init is
    // returned.
    if (st == api::OK) st = ite::SplitVolume(tree, size1, offset2, size2, flags, tmp, encoding, pathList, excludeList);
    return st;
}

// Either side may be a device or an already mounted file system. The job carries all arguments,
// and its steps after Run are made whatever Run returned.
api::status_t ITE_CopyFiles(api::IInterface* registry, api::IDeviceRWBlock* sourceDevice, VORN::CFileSystem* sourceFs,
                            api::IDeviceRWBlock* targetDevice, VORN::CFileSystem* targetFs, api::IDeviceRWBlock* tmp,
                            uint64_t flags, uint8_t encoding, const void* excludeList, const void* sourceSub,
                            const void* targetSub, const void* includeList) {
    // Exactly one source and exactly one target.
    if (!registry || !sourceDevice == !sourceFs || !targetDevice == !targetFs) return api::ERR_INVALIDARG;
    // Declared outside the block because ReturnSource is called after the scope has ended.
    ite::CopyFilesJob job;
    api::status_t st;
    {
        ite::CommandScope scope(registry);
        if (!scope.Memory()) return API_ERR(scope.Log(), api::ERR_INVALIDARG);
        // Filled in only now, since the job borrows the memory manager and log of the scope. The
        // values follow the order of the job's members, so both must change together.
        job = {registry, scope.Memory(), scope.Log(), sourceDevice, sourceFs, targetDevice, targetFs, tmp, flags,
               encoding, excludeList, sourceSub, targetSub, includeList};
        if (scope.Log()) {
            scope.Log()->Print(api::LOG_M, 2, "ITE_CopyFiles f=0x%lx", static_cast<unsigned long>(flags));
            if (sourceFs) scope.Log()->Print(api::LOG_M, 2, "FromFs");
            if (targetFs) scope.Log()->Print(api::LOG_M, 2, "ToFs");
        }
        ite::UFileTree* tree = scope.NewTree();
        if (!tree) return API_ERR(scope.Log(), api::ERR_NOMEMORY);
        scope.Title("Copying files...");
        st = job.Run(tree);
        // The job lets go of the tree while the tree still exists. Only then is the tree released,
        // and the overlay after it.
        job.Unbind(tree);
        scope.ReleaseTree();
        job.FreeOverlay();
    }
    // By now the scope has destroyed the memory manager and released the log that the job still
    // points to, so this step must not use either.
    job.ReturnSource();
    return st;
}

// Has the same frame as ITE_CopyFiles, but takes devices only and has nothing to give back after
// the scope ends.
api::status_t ITE_CopyMigrateOs(api::IInterface* registry, api::IDeviceRWBlock* source, api::IDeviceRWBlock* target,
                                api::IDeviceRWBlock* tmp, uint64_t flags, uint8_t encoding, const void* excludeList,
                                uint64_t firstSectors, const void* includeList) {
    if (!registry || !source || !target) return api::ERR_INVALIDARG;
    const uint64_t sectorSize = target->GetSectorSize();
    // firstSectors counts sectors of the target and may cover all of it: for 1 MiB with 512-byte
    // sectors 2048 is accepted and 2049 refused. The sector size is tested first because it is the
    // divisor.
    if (!sectorSize || firstSectors > target->GetSize() / sectorSize) return api::ERR_INVALIDARG;
    ite::MigrateJob job;
    api::status_t st;
    {
        ite::CommandScope scope(registry);
        if (!scope.Memory()) return API_ERR(scope.Log(), api::ERR_INVALIDARG);
        // The job borrows the scope's memory manager and log, so all its work, FreeOverlay
        // included, has to be done before the block ends.
        job = {registry, scope.Memory(), scope.Log(), source, target, tmp, encoding, excludeList, firstSectors,
               includeList, nullptr};
        if (scope.Log()) scope.Log()->Print(api::LOG_T, 6, "ITE_CopyMigrateOs f=0x%lx", static_cast<unsigned long>(flags));
        ite::UFileTree* tree = scope.NewTree();
        if (!tree) return API_ERR(scope.Log(), api::ERR_NOMEMORY);
        scope.Title("Copying files...");
        // A failure does not return early: st is kept until the tree and the overlay are released.
        st = job.Run(tree);
        // The overlay outlives the tree that was built on it.
        scope.ReleaseTree();
        job.FreeOverlay();
    }
    return st;
}
