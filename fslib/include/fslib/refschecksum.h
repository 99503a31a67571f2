// The checksum methods of ReFS v3: for each checksum type a set of 25
// routines in fixed slots, in two tables. The data table (stream data,
// container checksums, stream extent rows) has no checksum, CRC-32C per
// 4096 bytes and CRC-64 per 16384 bytes; the meta table (node references)
// has CRC-32C per 4096 bytes with a strict verifier and CRC-64 per chunk of
// the volume's metadata chunk size. Values are little-endian.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t REFS_UNSET_CRC32C = 0xABBAFFFE;
inline constexpr uint64_t REFS_UNSET_CRC64 = 0xABBAFFFFABBAFFFEull;
// Stored in place of a computed CRC-64 that equals the unset value (data
// table), and the value a CRC-32C equal to the unset value compares as.
inline constexpr uint32_t REFS_UNSET_CRC32C_ALIAS = 0xABBAFFFF;
inline constexpr uint64_t REFS_UNSET_CRC64_ALIAS = 0xABBAFFFFABBAFFFFull;

// What the methods read of the volume.
struct RefsChecksumVolume {
    uint8_t clusterShift;    // 12 or 16
    uint8_t chunkShift;      // the metadata chunk: 14 on 4 KiB-cluster volumes, 16 on 64 KiB ones
    uint32_t nodeShift;      // log2 of clusters per metadata node (2 or 0)
};

// Verify modes (the mode word's values).
inline constexpr uint32_t REFS_VERIFY_PLAIN = 0;      // becomes REFS_VERIFY_SAW_UNSET when one is met
inline constexpr uint32_t REFS_VERIFY_SAW_UNSET = 1;
inline constexpr uint32_t REFS_VERIFY_FILL_UNSET = 2; // unset values are replaced by the computed ones

// info points at a checksum information record {u16 0, u8 type, u8 offset,
// u32 length, values}; record at an extent row (flags u16 at 8, length u16 at 10).
struct RefsChecksumMethods {
    uint64_t (*coveredBytes)(const RefsChecksumVolume* v, uint64_t valueBytes);              // 0
    uint64_t (*valueBytesForClusters)(const RefsChecksumVolume* v, uint64_t clusters);      // 1
    void (*fillInfo)(const RefsChecksumVolume* v, uint8_t* info, uint64_t dataBytes);      // 2
    void (*markExtentRow)(const RefsChecksumVolume* v, uint8_t* record, uint32_t valueBytes); // 3
    void (*setInfoLength)(const RefsChecksumVolume* v, uint8_t* info, uint64_t dataBytes); // 4
    void (*setExtentRowLength)(const RefsChecksumVolume* v, uint8_t* record, uint32_t valueBytes); // 5
    uint64_t (*valueBytes)(const RefsChecksumVolume* v, uint64_t dataBytes);                // 6
    uint64_t (*chunkCount)(const RefsChecksumVolume* v, uint64_t dataBytes);                // 7
    // Values of whole chunks of data stored from value `index` on.
    void (*computeArray)(const RefsChecksumVolume* v, const uint8_t* data, uint64_t dataBytes, uint8_t* values,
                         uint32_t index);                                                  // 8
    void (*computeInfo)(const RefsChecksumVolume* v, const uint8_t* data, uint64_t dataBytes, uint8_t* info,
                        uint32_t index);                                                   // 9
    void (*nop)();                                                                         // 10
    uint8_t* (*valueAt)(uint8_t* info, uint32_t i);                                        // 11
    void (*copyArray)(const RefsChecksumVolume* v, uint8_t* to, const uint8_t* from, uint64_t dataBytes); // 12
    void (*copyInfo)(const RefsChecksumVolume* v, uint8_t* to, const uint8_t* from, uint64_t dataBytes);  // 13
    // XORs the parity of count values into a 64-byte (CRC-32C) or 128-byte block.
    void (*foldParity)(const uint8_t* values, uint32_t count, uint32_t firstIndex, uint8_t* block); // 14
    // Compares the chunks of data with the values from `index` on. With
    // badIndex the first run of mismatching chunks is reported (its first
    // value index and its length in bytes); without, the first mismatch stops.
    api::status_t (*verify)(const RefsChecksumVolume* v, const uint8_t* data, uint64_t dataBytes, uint8_t* values,
                            uint32_t index, uint32_t* mode, uint32_t* badIndex, uint64_t* badLength); // 15
    api::status_t (*repair)();                                                             // 16
    uint32_t (*valueCount)(const uint8_t* info);                                           // 17
    uint64_t (*valueOf)(const uint8_t* info, uint32_t i);                                  // 18
    uint32_t (*volumeField)(const RefsChecksumVolume* v);                                  // 19
    uint32_t (*chunkBytes)(const RefsChecksumVolume* v);                                   // 20
    api::status_t (*fillUnsetInfo)(const RefsChecksumVolume* v, uint8_t* info, uint64_t dataBytes); // 21
    api::status_t (*fillUnsetRecord)(const RefsChecksumVolume* v, uint8_t* record, uint64_t dataBytes); // 22
    uint32_t (*chunkShift)(const RefsChecksumVolume* v);                                   // 23
    uint32_t (*valueShift)();                                                              // 24
};

// The set of a checksum type; null for a type above 2 (and for meta type 0,
// which has no routines).
const RefsChecksumMethods* RefsDataChecksumMethods(uint8_t type);
const RefsChecksumMethods* RefsMetaChecksumMethods(uint8_t type);

} // namespace VORN
