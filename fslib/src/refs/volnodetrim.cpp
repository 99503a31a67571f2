// The trim of node places a checkpoint gave back: listed by the node hosts
// while the checkpoint gives them back, discarded once it has landed.
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"
#include "voldata.h"

namespace VORN {

void CFileSystemRefs::CollectGivenPlaces(bool on) {
    for (CmsVolumeNodeHost* host : {m_host, m_named})
        if (host) host->CollectGiven(on && !m_io.readOnly);
}

void CFileSystemRefs::TrimGivenPlaces() {
    for (CmsVolumeNodeHost* host : {m_host, m_named}) {
        if (!host) continue;
        if (m_data)
            for (const RefsRange& run : host->Given()) m_data->Discard(run.start, run.length);
        host->CollectGiven(false);
    }
}

} // namespace VORN
