/*
 * Forwards each call unchanged to m_inner and returns its answer. With no inner object it reports
 * itself read-only, gives 1 for both sizes and fails the other operations with ERR_INVALIDARG.
 * Close keeps the inner object, so later calls still reach it; Release lets go of it, and the
 * fallback answers apply from then on.
 */
#include "api/rwblock.h"

namespace api {

bool CRWBlockA::IsReadOnly() {
    return m_inner ? m_inner->IsReadOnly() : true;
}

uint32_t CRWBlockA::GetSectorSize() {
    return m_inner ? m_inner->GetSectorSize() : 1;
}

uint64_t CRWBlockA::GetSize() {
    return m_inner ? m_inner->GetSize() : 1;
}

status_t CRWBlockA::Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) {
    return m_inner ? m_inner->Discard(offset, length, flags) : ERR_INVALIDARG;
}

status_t CRWBlockA::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    return m_inner ? m_inner->ReadBytes(offset, buffer, length, flags) : ERR_INVALIDARG;
}

status_t CRWBlockA::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                               uint32_t flags) {
    return m_inner ? m_inner->WriteBytes(offset, buffer, length, flags) : ERR_INVALIDARG;
}

status_t CRWBlockA::Flush() {
    return m_inner ? m_inner->Flush() : ERR_INVALIDARG;
}

status_t CRWBlockA::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                              uint64_t outputSize, uint64_t* returned) {
    return m_inner ? m_inner->IoControl(code, input, inputSize, output, outputSize, returned)
                   : ERR_INVALIDARG;
}

status_t CRWBlockA::Close() {
    return m_inner ? m_inner->Close() : ERR_INVALIDARG;
}

void CRWBlockA::Release() {
    if (!m_inner) return;
    IDeviceRWBlock* inner = m_inner;
    // Cleared before the inner Release runs, so a call coming back into this object, or a second
    // Release, finds nothing left to release.
    m_inner = nullptr;
    inner->Release();
}

} // namespace api
