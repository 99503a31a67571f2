// The header-and-journal half of an HFS+ mount.
#include "fslib/hfsmount.h"
#include "api/trace.h"

namespace VORN {

namespace {

// Loads the volume header, deals with the journal and reports the outcome as state bits.
// LoadHfsVolume reads the header, settles whether the mount is read-only, and calls OpenJournal,
// whose result it folds into the load state. After a replay it starts over with a fresh header.
// The journal stays open only when OpenJournal activates it; every other way out of that function
// closes it.
struct JournalOutcome {
    api::status_t status = api::OK;
    bool replayed = false;
    bool notOpened = false;
    bool notEmpty = false;
    bool active = false;
};

JournalOutcome OpenJournal(api::IDeviceRWBlock* device, api::ILog* log, JnlHfs* jnl, bool activate, bool readOnly,
                           HfsVolumeHeader* vh, HfsLoadState* state) {
    JournalOutcome out;
    const bool ro = readOnly || device->IsReadOnly();
    // Flags already set in out survive this call, so a caller sets them first and then returns
    // through here.
    auto deactivate = [&](api::status_t st) {
        if (log) log->Print(api::LOG_I, 4, "Journal is deactivated");
        jnl->Close();
        out.status = st;
        return out;
    };
    if (!(vh->attributes & HFS_ATTR_JOURNALED)) return deactivate(api::OK);
    // The second pass comes here with the same journal object, so it is closed before it gets a
    // geometry and is opened again.
    jnl->Close();
    jnl->SetGeometry(device->GetSize(), vh->blockSize, vh->journalInfoBlock);
    api::status_t st = jnl->Open();
    if (st) {
        if (!ro) {
            // The journal is dropped for good: both headers say so next time.
            vh->attributes &= ~HFS_ATTR_JOURNALED;
            state->headerDirty |= 0x2 | 0x4;
        }
        out.notOpened = true;
        // A journal of an unsupported kind does not stop the mount, which goes on without one. Any
        // other error fails it.
        return deactivate(st == api::ERR_NOTSUPPORTED ? api::OK : st);
    }
    if (!jnl->NeedsReplay()) {
        // Start runs even when the journal is closed again right after, so its failure fails a
        // mount that wanted no journal as well.
        st = jnl->Start();
        if (st) return deactivate(st);
        if (activate && !ro) {
            jnl->SetActive(true);
            out.active = true;
            if (log) log->Print(api::LOG_I, 4, "Journal is activated");
            return out;
        }
        return deactivate(api::OK);
    }
    if (log) log->Print(api::LOG_W, 0, "HFS journal is not empty!");
    // A replay writes to the device, so a read-only mount leaves the journal as it is and only
    // reports that it holds changes.
    if (ro) {
        if (log) log->Print(api::LOG_W, 0, "Journal is not empty => Mount in read-only mode");
        out.notEmpty = true;
        return deactivate(api::OK);
    }
    st = jnl->Replay();
    if (st) return deactivate(st);
    out.replayed = true;
    return deactivate(api::OK);
}

} // namespace

api::status_t LoadHfsVolume(api::IDeviceRWBlock* device, api::ILog* log, JnlHfs* jnl, uint64_t mountFlags,
                            bool allowAlternate, HfsVolumeHeader* vh, HfsHeaderGeometry* geometry,
                            HfsLoadState* state) {
    *state = HfsLoadState{};
    state->readOnly = (mountFlags & HFS_MOUNT_READ_ONLY) || device->IsReadOnly();
    // The second pass reads the header the replay put home.
    for (int pass = 0; pass < 2; pass++) {
        bool alternate = false;
        api::status_t st = LoadHfsVolumeHeader(device, allowAlternate, log, vh, geometry, &alternate);
        if (st) return st;
        // State bits are only added, so what the first pass found is kept through the second.
        if (alternate) state->stateWord |= HFS_SW_ALTERNATE;
        if (geometry->readOnly) state->readOnly = true;
        const JournalOutcome j =
            OpenJournal(device, log, jnl, (mountFlags & HFS_MOUNT_JOURNAL) != 0, state->readOnly, vh, state);
        if (j.status) return j.status;
        if (j.notEmpty) {
            state->stateWord |= HFS_SW_JOURNAL_NOT_EMPTY;
            state->mountState |= HFS_MS_JOURNAL_NOT_EMPTY;
            state->readOnly = true;
        }
        if (j.notOpened) state->mountState |= HFS_MS_JOURNAL_DROPPED;
        // The loop bound holds here too: a replay in the second pass ends the loop with the
        // journal closed, not with a third attempt.
        if (j.replayed) {
            if (log) log->Print(api::LOG_M, 2, "Reinit volume after replaying");
            state->mountState |= HFS_MS_JOURNAL_REPLAYED;
            continue;
        }
        if (j.active) state->mountState |= HFS_MS_JOURNAL_ACTIVE;
        break;
    }
    if (mountFlags & HFS_MOUNT_READ_ONLY) jnl->Close();
    if (vh->attributes & HFS_ATTR_SOFTWARE_LOCK) {
        if (log) log->Print(api::LOG_W, 0, "kHFSVolumeSoftwareLockMask is set => ReadOnly");
        state->readOnly = true;
    }
    // Clean means that HFS_ATTR_UNMOUNTED is set and the other masked bit is not; either deviation
    // marks the volume as not clean.
    if ((vh->attributes & 0x900) != HFS_ATTR_UNMOUNTED) {
        // Mounted read-write all the same, as the format allows.
        state->stateWord |= HFS_SW_NOT_CLEAN;
        if (log) log->Print(api::LOG_W, 0, "Filesystem was not cleanly unmounted");
    }
    // Changes the header in memory only, and headerDirty is not raised for it. It depends on the
    // final mount state, so it comes after the loop.
    vh->lastMountedVersion =
        (state->mountState & HFS_MS_JOURNAL_ACTIVE) ? HFS_LAST_MOUNTED_JOURNAL : HFS_LAST_MOUNTED_OURS;
    return api::OK;
}

} // namespace VORN
