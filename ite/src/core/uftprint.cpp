// Debug dumps of a file tree: one object with its records, and every object.
#include <cstring>
#include "ite/filetree.h"

namespace ite {

namespace {

// The table is indexed by the distance from FATR_DATA_RES, so its order has to follow the tag
// values, with an empty string holding a place. FATR_NAME lies outside the table and is tested
// first. Unknown tags give an empty text, and PrintFileInfo prints the number beside it.
const char* TagName(uint16_t tag) {
    static const char* const names[] = {"FATR_DATA_RES", "FATR_DATA_EXT", "FATR_EXT_NEXT", "",
                                        "FATR_EA",       "FATR_STM_RES",  "FATR_STM_EXT",  "FATR_SLINK",
                                        "FATR_UGM",      "FATR_DIRLIST",  "FATR_RPOINT",   "FATR_VALID_SIZE",
                                        "FATR_SECDESC",  "FATR_SECURITY", "FATR_VOLINFO",  "FATR_OBJECTID",
                                        "FATR_BLOCKID",  "FATR_TIMES"};
    if (tag == FATR_NAME) return "FATR_NAME";
    if (tag >= FATR_DATA_RES && tag <= FATR_TIMES) return names[tag - FATR_DATA_RES];
    return "";
}

// UTF-8 text of a stored name for the log.
const char* NameText(api::IStringManager* sm, const LinkName* n, char* buf, uint64_t size) {
    // The result is always the caller's buffer, so size must be at least 1. A null name gives an
    // empty text.
    buf[0] = 0;
    if (!n) return buf;
    uint64_t got = 0;
    if (n->flags & NAME_UTF16) {
        // One byte is held back for the terminator. A failed conversion prints as an empty text
        // rather than as a partial one.
        if (!sm || sm->Convert(api::ENC_UTF16, n->Chars(), n->length, api::ENC_UTF8, buf, size - 1, &got) != api::OK)
            got = 0;
    } else {
        // Names not in UTF-16 are copied as they are and cut at size - 1 bytes.
        got = n->length < size - 1 ? n->length : size - 1;
        std::memcpy(buf, n->Chars(), got);
    }
    buf[got] = 0;
    return buf;
}

void HexDump(api::ILog* log, const uint8_t* p, uint64_t n) {
    // Three characters for each of 16 bytes, plus the terminator. A dump of 20 bytes gives a full
    // line at 0000 and one of four bytes at 0010.
    char line[3 * 16 + 1];
    for (uint64_t at = 0; at < n; at += 16) {
        uint64_t k = 0;
        for (uint64_t i = at; i < n && i < at + 16; ++i) {
            static const char hex[] = "0123456789abcdef";
            line[k++] = hex[p[i] >> 4];
            line[k++] = hex[p[i] & 15];
            line[k++] = ' ';
        }
        line[k] = 0;
        log->Print(api::LOG_D1, 8, "%04llx: %s", static_cast<unsigned long long>(at), line);
    }
}

} // namespace

void UFileTree::PrintFileInfo(FileLink* link) {
    if (!m_log || !link || !link->info) return;
    FileInfo* fi = link->info;
    (void)BuildLinkPath(link, true, "");
    // A directory's size field holds the address of its child list record (see AddObject), so 0 is
    // printed for it instead.
    m_log->Print(api::LOG_D1, 8, "FileInfo id=0x%llx attr=0x%x hl=%d f=%x crt=%llx mt=%llx size=0x%llx %s %s %s",
                 static_cast<unsigned long long>(fi->id), fi->attributes, fi->nameCount, fi->state,
                 static_cast<unsigned long long>(fi->creationTime), static_cast<unsigned long long>(fi->writeTime),
                 static_cast<unsigned long long>(fi->IsDir() ? 0 : fi->size),
                 (fi->attributes & FA_COMPRESSED) ? "+Cmp" : "", (fi->attributes & FA_ENCRYPTED) ? "+Enc" : "",
                 (fi->state & FST_DEDUPED) ? "+Dedup" : "");
    FormatFileTime(fi->creationTime, m_log);
    FormatFileTime(fi->writeTime, m_log);
    // Position within the file, in clusters, carried from one run list to the next.
    uint64_t fileCluster = 0;
    for (AttrRecord* r = fi->attrs; r; r = r->next) {
        m_log->Print(api::LOG_D1, 8, "Attr 0x%x %s %d", r->tag, TagName(r->tag), static_cast<int>(r->size));
        if (r->tag == FATR_STM_EXT || r->tag == FATR_STM_RES) {
            uint16_t units = 0;
            // The two stream records differ in layout: the extended one has an 8-byte size, the
            // unit count at 14 and the name at 16; the resident one has a 4-byte size, the count
            // at 10 and the name at 12. Fields are copied out because they need not be aligned.
            std::memcpy(&units, r->Payload() + (r->tag == FATR_STM_EXT ? 14 : 10), 2);
            const uint8_t* name = r->Payload() + (r->tag == FATR_STM_EXT ? 16 : 12);
            char text[1024];
            uint64_t got = 0;
            // The stored count is one more than the units converted. Zero is tested first, since
            // units - 1u would wrap round to a huge length.
            if (!m_sm || !units ||
                m_sm->Convert(api::ENC_UTF16, name, units - 1u, api::ENC_UTF8, text, sizeof text - 1, &got) != api::OK)
                got = 0;
            text[got] = 0;
            uint64_t size = 0;
            if (r->tag == FATR_STM_EXT) std::memcpy(&size, r->Payload(), 8);
            else {
                uint32_t s32 = 0;
                std::memcpy(&s32, r->Payload(), 4);
                size = s32;
            }
            m_log->Print(api::LOG_D1, 8, "stm: %s 0x%llx", text, static_cast<unsigned long long>(size));
        }
        const RunWord* rl = RunListOf(r);
        // The count word itself must lie inside the record before it may be read.
        if (rl && uint64_t(reinterpret_cast<const uint8_t*>(rl) - reinterpret_cast<uint8_t*>(r)) + 4 <= r->size) {
            // A FATR_EXT_NEXT record continues the runs before it, so the offset carries on; other
            // run lists start again at 0.
            if (r->tag != FATR_EXT_NEXT) fileCluster = 0;
            // Whole 8-byte entries that fit behind the count. In a 48-byte record with its list at
            // offset 16, room is (48 - 20) / 8 = 3, so a stored count of 5 is cut to 3.
            const uint64_t room = (r->size - (reinterpret_cast<const uint8_t*>(rl + 1) - reinterpret_cast<uint8_t*>(r))) / 8;
            const uint32_t count = rl[0] < room ? rl[0] : static_cast<uint32_t>(room);
            const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
            for (uint32_t i = 0; i < count; ++i) {
                // With 4096-byte clusters, runs of 3 and 5 clusters print the file offsets 0x0 and
                // 0x3000.
                m_log->Print(api::LOG_D1, 8, "%3d cls=0x%08x l=0x%x foff=0x%llx", static_cast<int>(i), runs[i].first,
                             runs[i].length, static_cast<unsigned long long>(fileCluster * m_clusterSize));
                fileCluster += runs[i].length;
            }
        } else if (!rl && r->size > 16) {
            // The first 16 bytes are the record header; only the payload is dumped.
            HexDump(m_log, r->Payload(), r->size - 16);
        }
    }
}

void UFileTree::PrintFInfo(UFileTree* compared) {
    if (!m_log) return;
    m_log->Print(api::LOG_D1, 8, "PrintFInfo");
    char a[1024], b[1024];
    ForEachInfo([&](FileInfo* fi, FileLink* l) {
        m_log->Print(api::LOG_D1, 8, "id=0x%llx cid=0x%llx a=0x%x hl=%d f=%x crt=%llx mt=%llx cht=%llx fs=%llx",
                     static_cast<unsigned long long>(fi->id), static_cast<unsigned long long>(l->comparedId),
                     fi->attributes, fi->nameCount, fi->state, static_cast<unsigned long long>(fi->creationTime),
                     static_cast<unsigned long long>(fi->writeTime), static_cast<unsigned long long>(fi->changeTime),
                     static_cast<unsigned long long>(fi->IsDir() ? 0 : fi->size));
        if (l->comparedId && compared) {
            // The compared id belongs to the other tree, so it is looked up there; if that tree
            // has no such object, nothing is printed.
            if (FileInfo* c = compared->GetFileInfo(l->comparedId))
                m_log->Print(api::LOG_D1, 8, "cid=0x%llx a=0x%x hl=%d f=%x crt=%llx mt=%llx cht=%llx fs=%llx",
                             static_cast<unsigned long long>(c->id), c->attributes, c->nameCount, c->state,
                             static_cast<unsigned long long>(c->creationTime),
                             static_cast<unsigned long long>(c->writeTime),
                             static_cast<unsigned long long>(c->changeTime),
                             static_cast<unsigned long long>(c->IsDir() ? 0 : c->size));
        }
        if (AttrRecord* dl = fi->DirList()) {
            const auto* d = reinterpret_cast<const DirList*>(dl->Payload());
            m_log->Print(api::LOG_D1, 8, "link me %s", NameText(m_sm, d->own, a, sizeof a));
            // reachedThrough may be null, which NameText turns into an empty text.
            m_log->Print(api::LOG_D1, 8, "link father %s", NameText(m_sm, d->reachedThrough, b, sizeof b));
        }
        for (AttrRecord* r = fi->attrs; r; r = r->next)
            m_log->Print(api::LOG_D1, 8, "Attr 0x%x %d", r->tag, static_cast<int>(r->size));
    });
    m_log->Print(api::LOG_D1, 8, "~PrintFInfo");
}

} // namespace ite
