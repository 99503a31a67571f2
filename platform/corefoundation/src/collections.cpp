// Arrays and dictionaries. Only two kinds of call-back tables exist here:
// the type call-backs (retain, release, CFEqual, CFHash) and none (plain
// pointers compared by address).
#include <algorithm>
#include <unordered_map>
#include <vector>
#include "object.h"

namespace {

// The containers below only test whether a table pointer is null and then call CFRetain and
// CFRelease themselves; these adapters run only when somebody calls through a table.
const void* retainCB(CFAllocatorRef, const void* v) { return CFRetain(v); }
void releaseCB(CFAllocatorRef, const void* v) { CFRelease(v); }

// The flag travels with the pointer because the hash and equality functors have no state of their
// own. Keys of one map all carry that dictionary's typedKeys value, so KeyEq needs to look at one
// side only.
struct Key {
    const void* p;
    bool typed;
};
struct KeyHash {
    // Typed keys hash by content, so a key must not change while it is in a map, or lookups will
    // miss it.
    size_t operator()(const Key& k) const { return k.typed ? CFHash(k.p) : std::hash<const void*>()(k.p); }
};
struct KeyEq {
    bool operator()(const Key& a, const Key& b) const { return a.typed ? CFEqual(a.p, b.p) : a.p == b.p; }
};

// Shifts the later lines of a nested description by one level. The first line is left alone
// because the caller has already written what stands before it.
std::string indent(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

} // namespace

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retainCB, releaseCB, CFCopyDescription, CFEqual};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, retainCB, releaseCB, CFCopyDescription,
                                                                CFEqual, CFHash};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = kCFTypeDictionaryKeyCallBacks;
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, retainCB, releaseCB, CFCopyDescription,
                                                                    CFEqual};

// typed decides ownership for the whole array: when set, each item holds a reference and is
// compared with CFEqual; otherwise items are bare addresses. isMutable is checked by the public
// functions and not by add(), which is how CFArrayCreate can fill an immutable array.
struct __CFArray : cfimpl::Object {
    explicit __CFArray(const CFArrayCallBacks* cb) : Object(cfimpl::kArrayId), typed(cb != nullptr) {}
    ~__CFArray() override {
        if (typed)
            for (const void* v : items) CFRelease(v);
    }
    // The index must lie between 0 and the item count; callers check it. An index equal to the
    // count appends.
    void add(CFIndex at, const void* v) {
        if (typed) CFRetain(v);
        items.insert(items.begin() + at, v);
    }
    bool equals(const Object& other) const override {
        // The cast relies on CFEqual having compared the type ids first.
        auto& o = static_cast<const __CFArray&>(other);
        if (items.size() != o.items.size()) return false;
        for (size_t k = 0; k < items.size(); ++k) {
            if (typed ? !CFEqual(items[k], o.items[k]) : items[k] != o.items[k]) return false;
        }
        return true;
    }
    // Equal arrays have equal counts, so the count is a valid hash, though arrays of the same
    // length all collide.
    CFHashCode hash() const override { return items.size(); }
    std::string describe() const override {
        std::string s = "(\n";
        for (size_t k = 0; k < items.size(); ++k) {
            // Strings a and b come out as "(", "    a,", "    b" and ")" on four lines.
            s += "    " + indent(typed ? cfimpl::obj(items[k])->describe() : "<pointer>");
            s += k + 1 < items.size() ? ",\n" : "\n";
        }
        return s + ")";
    }

    const bool typed;
    bool isMutable = false;
    std::vector<const void*> items;
};

// Keys and values are typed separately, so a dictionary may own its keys while holding bare
// pointers as values, or the reverse. As with arrays, set() ignores isMutable and leaves that
// check to the public functions.
struct __CFDictionary : cfimpl::Object {
    __CFDictionary(bool tk, bool tv) : Object(cfimpl::kDictionaryId), typedKeys(tk), typedValues(tv) {}
    ~__CFDictionary() override {
        for (auto& [k, v] : map) {
            if (typedKeys) CFRelease(k.p);
            if (typedValues) CFRelease(v);
        }
    }
    // When an equal key exists, the stored key object stays and the one passed in is not retained;
    // replace tells whether the value changes.
    void set(const void* key, const void* value, bool replace) {
        auto it = map.find(Key{key, typedKeys});
        if (it != map.end()) {
            if (!replace) return;
            if (typedValues) {
                // Retain comes before release: if the new value is the old one and the map holds
                // its last reference, the other order would free it.
                CFRetain(value);
                CFRelease(it->second);
            }
            it->second = value;
            return;
        }
        if (typedKeys) CFRetain(key);
        if (typedValues) CFRetain(value);
        map.emplace(Key{key, typedKeys}, value);
    }
    // present tells a stored null value from a missing key, as both return null.
    const void* find(const void* key, bool* present) const {
        auto it = map.find(Key{key, typedKeys});
        if (present) *present = it != map.end();
        return it == map.end() ? nullptr : it->second;
    }
    bool equals(const Object& other) const override {
        auto& o = static_cast<const __CFDictionary&>(other);
        if (map.size() != o.map.size()) return false;
        for (auto& [k, v] : map) {
            bool present = false;
            // With equal sizes, finding each key of this map in the other proves that the key sets
            // match, whatever order the maps iterate in.
            const void* w = o.find(k.p, &present);
            if (!present || (typedValues ? !CFEqual(v, w) : v != w)) return false;
        }
        return true;
    }
    // The entry count, for the same reason as in arrays: cheap, and equal for equal dictionaries.
    CFHashCode hash() const override { return map.size(); }
    std::string describe() const override {
        std::vector<std::pair<std::string, std::string>> lines;
        for (auto& [k, v] : map)
            lines.emplace_back(typedKeys ? cfimpl::obj(k.p)->describe() : "<pointer>",
                               typedValues ? cfimpl::obj(v)->describe() : "<pointer>");
        // The map's own order is unspecified; sorting gives equal contents the same text.
        std::sort(lines.begin(), lines.end());
        std::string s = "{\n";
        for (auto& [k, v] : lines) s += "    " + k + " = " + indent(v) + ";\n";
        return s + "}";
    }

    const bool typedKeys;
    const bool typedValues;
    bool isMutable = false;
    std::unordered_map<Key, const void*, KeyHash, KeyEq> map;
};

CFTypeID CFArrayGetTypeID() { return cfimpl::kArrayId; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks* cb) {
    // Null values are accepted with a count of 0, which gives an empty array.
    if (count < 0 || (!values && count)) return nullptr;
    auto* a = new __CFArray(cb);
    for (CFIndex k = 0; k < count; ++k) a->add(k, values[k]);
    return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* cb) {
    auto* a = new __CFArray(cb);
    a->isMutable = true;
    return a;
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef array) {
    // The copy takes over the source's typed flag; a null source gives an empty typed array. The
    // copy is shallow: items are shared, with one more reference each when typed.
    auto* a = new __CFArray(array ? (array->typed ? &kCFTypeArrayCallBacks : nullptr) : &kCFTypeArrayCallBacks);
    a->isMutable = true;
    if (array)
        for (const void* v : array->items) a->add(CFIndex(a->items.size()), v);
    return a;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return array ? CFIndex(array->items.size()) : 0; }

// The result is borrowed. An index out of range gives null, the same as a stored null.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx) {
    if (!array || idx < 0 || size_t(idx) >= array->items.size()) return nullptr;
    return array->items[size_t(idx)];
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    if (array && array->isMutable) array->add(CFIndex(array->items.size()), value);
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex idx, const void* value) {
    // Inserting at the count itself is allowed and appends, whereas removal needs an existing
    // index.
    if (!array || !array->isMutable || idx < 0 || size_t(idx) > array->items.size()) return;
    array->add(idx, value);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex idx) {
    if (!array || !array->isMutable || idx < 0 || size_t(idx) >= array->items.size()) return;
    if (array->typed) CFRelease(array->items[size_t(idx)]);
    array->items.erase(array->items.begin() + idx);
}

CFTypeID CFDictionaryGetTypeID() { return cfimpl::kDictionaryId; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* kcb, const CFDictionaryValueCallBacks* vcb) {
    if (count < 0 || ((!keys || !values) && count)) return nullptr;
    auto* d = new __CFDictionary(kcb != nullptr, vcb != nullptr);
    // A repeated key keeps its last value: keys a, a with values 1, 2 give one entry, a = 2.
    for (CFIndex k = 0; k < count; ++k) d->set(keys[k], values[k], true);
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* kcb,
                                                 const CFDictionaryValueCallBacks* vcb) {
    auto* d = new __CFDictionary(kcb != nullptr, vcb != nullptr);
    d->isMutable = true;
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef dict) {
    auto* d = new __CFDictionary(dict ? dict->typedKeys : true, dict ? dict->typedValues : true);
    d->isMutable = true;
    if (dict)
        for (auto& [k, v] : dict->map) d->set(k.p, v, true);
    return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) { return dict ? CFIndex(dict->map.size()) : 0; }

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
    return dict ? dict->find(key, nullptr) : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
    bool present = false;
    const void* v = dict ? dict->find(key, &present) : nullptr;
    // When the key is missing, *value keeps what the caller had in it.
    if (present && value) *value = v;
    return present;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key) {
    return CFDictionaryGetValueIfPresent(dict, key, nullptr);
}

// Each buffer given needs room for CFDictionaryGetCount entries, and either may be null. The same
// index in both belongs to one entry; the order is the map's, and the pointers are borrowed.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
    if (!dict) return;
    size_t k = 0;
    for (auto& [key, value] : dict->map) {
        if (keys) keys[k] = key.p;
        if (values) values[k] = value;
        ++k;
    }
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (dict && dict->isMutable) dict->set(key, value, true);
}

// Unlike CFDictionarySetValue, this leaves an existing entry untouched.
void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (dict && dict->isMutable) dict->set(key, value, false);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
    if (!dict || !dict->isMutable) return;
    auto it = dict->map.find(Key{key, dict->typedKeys});
    if (it == dict->map.end()) return;
    // Both pointers are saved because erase invalidates the iterator. The releases come last, so
    // that the map never holds a key that is already freed, even when the caller passed in the
    // stored key itself.
    const void* k = it->first.p;
    const void* v = it->second;
    dict->map.erase(it);
    if (dict->typedKeys) CFRelease(k);
    if (dict->typedValues) CFRelease(v);
}
