// Extent rows of a ReFS v1 stream held in a map by virtual start, as the
// extent table orders them, for the stream tests and fuzz target.
#pragma once
#include <iterator>
#include <map>
#include <vector>
#include "fslib/refs1extent.h"
#include "fslib/refsstatus.h"

namespace refs1test {

using VORN::CmsExtent1;
using VORN::CmsExtentSource1;
using VORN::REFS_END_OF_WALK;
using VORN::REFS_NOT_FOUND;

class ExtentRows final : public CmsExtentSource1 {
public:
    explicit ExtentRows(std::vector<CmsExtent1> rows) {
        for (const CmsExtent1& r : rows) m_rows[r.virtualStart] = r;
    }
    api::status_t AtOrBefore(uint64_t block, CmsExtent1* out) override {
        ++lookups;
        auto it = m_rows.upper_bound(block);
        if (it == m_rows.begin()) return REFS_NOT_FOUND;
        m_at = std::prev(it);
        *out = m_at->second;
        return api::OK;
    }
    api::status_t After(uint64_t block, CmsExtent1* out) override {
        m_at = m_rows.upper_bound(block);
        if (m_at == m_rows.end()) return REFS_END_OF_WALK;
        *out = m_at->second;
        return api::OK;
    }
    api::status_t Next(CmsExtent1* out) override {
        if (m_at == m_rows.end() || ++m_at == m_rows.end()) return REFS_END_OF_WALK;
        *out = m_at->second;
        return api::OK;
    }

    // Look-ups begun (each run a walk reaches starts one).
    uint64_t lookups = 0;

private:
    std::map<uint64_t, CmsExtent1> m_rows;
    std::map<uint64_t, CmsExtent1>::iterator m_at = m_rows.end();
};

} // namespace refs1test
