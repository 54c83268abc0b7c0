// Deterministic test data and its digest. The simulator's source service
// sends PseudoRandomBytes and its sink service digests what it receives with
// Fnv1a64; tests use the same functions to compute what to expect.
// Pure functions: callable from any thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_PSEUDO_RANDOM_STREAM_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_PSEUDO_RANDOM_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace muxbridge::sim {

// 64-bit FNV-1a. Incremental: start from kFnv1a64Offset and feed each chunk
// the result of the previous one.
inline constexpr uint64_t kFnv1a64Offset = 14695981039346656037ull;
inline constexpr uint64_t kFnv1a64Prime = 1099511628211ull;
uint64_t Fnv1a64(const void* data, size_t size, uint64_t state = kFnv1a64Offset);

// Writes `size` bytes of the stream for `seed`, starting at byte `offset` of
// the stream, to `out`. The stream does not depend on how it is chunked.
void FillPseudoRandom(uint32_t seed, uint64_t offset, void* out, size_t size);

// The first `size` bytes of the stream for `seed`.
std::vector<unsigned char> PseudoRandomBytes(uint32_t seed, size_t size);

// Fnv1a64 of the first `byteCount` bytes of the stream for `seed`.
uint64_t PseudoRandomDigest(uint32_t seed, uint64_t byteCount);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_PSEUDO_RANDOM_STREAM_H_
