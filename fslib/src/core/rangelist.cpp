/*
 * Stores a set of 32-bit values as inclusive ranges in a circular doubly linked list. Ranges stay
 * sorted, disjoint and separated by at least one missing value, because Add merges whatever
 * overlaps or touches and Remove trims, splits or frees. Searches rely on that order to stop
 * early. First, Next, FirstValue and NextValue share one cursor, so two walks over the same list
 * disturb each other.
 */
#include "fslib/rangelist.h"

namespace VORN {

// The head is a sentinel linked to itself, so inserting and unlinking need no null checks. A
// cursor on it means no range has been visited yet.
CRangeList::CRangeList(api::IMemoryManager* mm) : m_memMgr(mm), m_head{&m_head, &m_head, 0, 0}, m_cursor(&m_head) {}

CRangeList::Node* CRangeList::NewNode(uint32_t first, uint32_t last) {
    if (!m_memMgr) return nullptr;
    Node* n = static_cast<Node*>(m_memMgr->Alloc(sizeof(Node), 0));
    if (!n) return nullptr;
    n->next = n->prev = nullptr;
    n->first = first;
    n->last = last;
    return n;
}

void CRangeList::FreeNode(Node* n) {
    // Step the cursor back so that a walk in progress goes on with the range after the freed one.
    if (m_cursor == n) m_cursor = n->prev;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    m_memMgr->Free(n);
    --m_rangeCount;
}

// Passing the sentinel as at appends to the end of the list.
void CRangeList::InsertBefore(Node* at, Node* n) {
    n->next = at;
    n->prev = at->prev;
    at->prev->next = n;
    at->prev = n;
    ++m_rangeCount;
}

void CRangeList::Clear() {
    Node* n = m_head.next;
    while (n != &m_head) {
        Node* next = n->next;
        m_memMgr->Free(n);
        n = next;
    }
    m_head.next = m_head.prev = &m_head;
    m_rangeCount = 0;
    m_cursor = &m_head;
}

void CRangeList::AbsorbFollowing(Node* n) {
    // The sum is done in 64 bits because a range ending at 0xFFFFFFFF would wrap to 0. The +1 also
    // joins ranges that only touch, such as 3-5 and 6-9.
    while (n->next != &m_head && uint64_t(n->next->first) <= uint64_t(n->last) + 1) {
        if (n->next->last > n->last) n->last = n->next->last;
        FreeNode(n->next);
    }
}

void CRangeList::AbsorbPreceding(Node* n) {
    while (n->prev != &m_head && uint64_t(n->prev->last) + 1 >= n->first) {
        if (n->prev->first < n->first) n->first = n->prev->first;
        FreeNode(n->prev);
    }
}

bool CRangeList::Add(uint32_t a, uint32_t count) {
    if (count == 0) return true;
    const uint64_t end = uint64_t(a) + count - 1;
    // Clamped to the top of the value space: a = 0xFFFFFFF0 with count 0x20 ends at 0xFFFFFFFF.
    const uint32_t c = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(end);

    // If a is not below the last range's start, every earlier range ends before a, so adding in
    // ascending order avoids walking the list.
    Node* r = (m_head.prev != &m_head && a >= m_head.prev->first) ? m_head.prev : m_head.next;
    while (r != &m_head && r->last < a) r = r->next;
    // No range overlaps a..c, and r is the first one beyond it. Neighbours may still touch the new
    // node, hence both merges.
    if (r == &m_head || r->first > c) {
        Node* n = NewNode(a, c);
        if (!n) return false;
        InsertBefore(r, n);
        AbsorbFollowing(n);
        AbsorbPreceding(n);
        return true;
    }
    if (r->first <= a && r->last >= c) return true;
    // r starts earlier and ends too soon, so only its end grows and only later ranges can be
    // reached.
    if (r->first < a) {
        r->last = c;
        AbsorbFollowing(r);
    } else if (r->last <= c) {
        r->first = a;
        r->last = c;
        AbsorbFollowing(r);
        AbsorbPreceding(r);
    } else {
        r->first = a;
        AbsorbPreceding(r);
    }
    return true;
}

bool CRangeList::Remove(uint32_t a, uint32_t count) {
    if (count == 0) return true;
    const uint64_t end = uint64_t(a) + count - 1;
    const uint32_t c = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(end);
    for (Node* r = m_head.next; r != &m_head;) {
        // Saved first, as r may be freed below.
        Node* next = r->next;
        if (r->last < a) {
            r = next;
            continue;
        }
        if (r->first > c) break;
        if (r->first == a && r->last == c) {
            FreeNode(r);
            break;
        }
        if (r->first <= a && r->last >= c) {
            if (r->first == a) {
                // Cannot wrap: an exact match was handled above, so r->last is greater than c
                // here.
                r->first = c + 1;
            } else if (r->last == c) {
                r->last = a - 1;
            } else {
                // A hole in the middle: removing 13-15 from 10-20 leaves 10-12 and 16-20. The new
                // node is allocated before r is cut, so a failed allocation leaves this range
                // whole.
                Node* n = NewNode(c + 1, r->last);
                if (!n) return false;
                r->last = a - 1;
                InsertBefore(next, n);
            }
            break;
        }
        if (r->first < a) {
            r->last = a - 1;
        } else if (r->last <= c) {
            FreeNode(r);
        } else {
            r->first = c + 1;
            break;
        }
        r = next;
    }
    return true;
}

bool CRangeList::Contains(uint32_t v) const {
    // The first range ending at or after v decides, since all later ones start beyond it.
    for (const Node* r = m_head.next; r != &m_head; r = r->next)
        if (r->last >= v) return r->first <= v;
    return false;
}

uint32_t CRangeList::Count() const {
    uint32_t n = 0;
    for (const Node* r = m_head.next; r != &m_head; r = r->next) n += r->last - r->first + 1;
    return n;
}

// On failure, the ranges already added stay in the list.
bool CRangeList::AddAll(const CRangeList& other) {
    if (&other == this) return true;
    for (const Node* r = other.m_head.next; r != &other.m_head; r = r->next) {
        // last - first + 1 would wrap to 0 here, and Add takes a zero count as nothing to do. The
        // two halves touch and merge into one range.
        if (r->first == 0 && r->last == 0xFFFFFFFFu) {
            // The whole value space does not fit one count.
            if (!Add(0, 0x80000000u) || !Add(0x80000000u, 0x80000000u)) return false;
        } else if (!Add(r->first, r->last - r->first + 1)) {
            return false;
        }
    }
    return true;
}

bool CRangeList::RemoveAll(const CRangeList& other) {
    // Removing range by range would free the nodes this loop is walking.
    if (&other == this) {
        Clear();
        return true;
    }
    for (const Node* r = other.m_head.next; r != &other.m_head; r = r->next) {
        if (r->first == 0 && r->last == 0xFFFFFFFFu) {
            Clear();
        } else if (!Remove(r->first, r->last - r->first + 1)) {
            return false;
        }
    }
    return true;
}

bool CRangeList::First(uint32_t* first, uint32_t* length) {
    if (m_head.next == &m_head) return false;
    m_cursor = m_head.next;
    if (first) *first = m_cursor->first;
    if (length) *length = m_cursor->last - m_cursor->first + 1;
    return true;
}

bool CRangeList::Next(uint32_t* first, uint32_t* length) {
    // At the end the cursor stays on the last range, so further calls keep returning false until
    // First is called or a range is added behind it.
    if (m_cursor->next == &m_head) return false;
    m_cursor = m_cursor->next;
    if (first) *first = m_cursor->first;
    if (length) *length = m_cursor->last - m_cursor->first + 1;
    return true;
}

bool CRangeList::FirstValue(uint32_t* value) {
    if (m_head.next == &m_head) return false;
    m_cursor = m_head.next;
    *value = m_cursor->first;
    return true;
}

bool CRangeList::NextValue(uint32_t* value) {
    // value is both input and output and must hold the previous result. Ranges 3-4 and 9-9 give 3,
    // 4, 9 and then false.
    if (m_cursor != &m_head && *value < m_cursor->last) {
        ++*value;
        return true;
    }
    if (m_cursor->next == &m_head) return false;
    m_cursor = m_cursor->next;
    *value = m_cursor->first;
    return true;
}

} // namespace VORN
