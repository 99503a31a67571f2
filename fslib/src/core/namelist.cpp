/*
 * Keeps a singly linked list of named records and flattens it into one block of bytes. Each record
 * is a single allocation with its name stored behind the struct, so one free releases both. Find
 * yields a position that Add can take as its insertion point, and Pack measures the list first,
 * then writes it.
 */
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "fslib/namelist.h"

namespace VORN {

namespace {

// 18 bytes of fixed fields, the name and a zero byte, rounded up to 8: a 5-byte name takes 24
// bytes, a 6-byte name 32.
uint64_t EntrySize(uint32_t nameLength) { return (static_cast<uint64_t>(nameLength) + 19 + 7) & ~7ull; }

} // namespace

void CNameList::Free(CNameList* head, api::IMemoryManager* mm) {
    while (head) {
        CNameList* next = head->next;
        mm->Free(head);
        head = next;
    }
}

CNameList* CNameList::Find(CNameList* head, uint64_t key, uint32_t count) {
    CNameList* last = nullptr;
    // Stops at the first record that fails either test, so later matches are not seen. Null means
    // even the head failed, which Add treats as insertion at the front.
    for (CNameList* r = head; r && r->count >= count && r->key >= key; r = r->next) last = r;
    return last;
}

CNameList* CNameList::Add(CNameList** head, CNameList* after, const char* name, uint32_t nameLength,
                          api::IMemoryManager* mm, bool dropLast) {
    if (!head || !mm || (!name && nameLength)) return nullptr;
    void* p = mm->Alloc(sizeof(CNameList) + static_cast<uint64_t>(nameLength) + 1, 0);
    if (!p) return nullptr;
    auto* rec = ::new (p) CNameList{0, nullptr, 0, nameLength};
    if (nameLength) std::memcpy(rec->Name(), name, nameLength);
    rec->Name()[nameLength] = 0;
    if (after) {
        rec->next = after->next;
        after->next = rec;
    } else {
        rec->next = *head;
        *head = rec;
    }
    // The tail is unlinked through the pointer that leads to it, so a caller must not keep using a
    // record that was last in the list.
    if (dropLast) {
        CNameList** link = head;
        while ((*link)->next) link = &(*link)->next;
        if (*link != rec) { // never the record just added
            mm->Free(*link);
            *link = nullptr;
        }
    }
    return rec;
}

void* CNameList::Pack(const CNameList* head, api::IMemoryManager* mm, uint64_t* size) {
    if (!mm) return nullptr;
    // The extra 4 bytes hold the zero size that ends the entries; an empty list still yields a
    // header and this terminator.
    uint64_t total = kPackHeader + 4;
    for (const CNameList* r = head; r; r = r->next) total += EntrySize(r->nameLength);
    // Zeroed memory supplies the byte after each name and the padding, which the loop does not
    // write.
    auto* block = static_cast<uint8_t*>(mm->Alloc(total, api::MEM_ZERO));
    if (!block) return nullptr;
    uint8_t* p = block + kPackHeader;
    for (const CNameList* r = head; r; r = r->next) {
        const uint64_t e = EntrySize(r->nameLength);
        api::PutLe32(p, static_cast<uint32_t>(e));
        api::PutLe32(p + 4, r->count);
        api::PutLe64(p + 8, r->key);
        api::PutLe16(p + 16, static_cast<uint16_t>(r->nameLength));
        std::memcpy(p + 18, r->Name(), r->nameLength);
        p += e;
    }
    api::PutLe32(p, 0);
    if (size) *size = total;
    return block;
}

} // namespace VORN
