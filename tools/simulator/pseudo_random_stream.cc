/*
 * Builds a seeded byte stream in which each 8-byte word is computed from its own index alone, so
 * any span can be produced without the bytes before it, and digests bytes with FNV-1a.
 */
#include "simulator/pseudo_random_stream.h"

#include <cstring>

namespace muxbridge::sim {

namespace {

// SplitMix64's output function: a good 64-bit mix of a counter.
uint64_t Mix(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Word `index` of the stream: eight bytes, least significant first.
uint64_t StreamWord(uint64_t key, uint64_t index) {
  // Only the key and the index go in, so a word is the same whichever call or chunk produces it.
  return Mix(key + index * 0xD1B54A32D192ED03ull);
}

uint64_t StreamKey(uint32_t seed) { return Mix(0x5EED000000000000ull ^ seed); }

void StoreLittleEndian(uint64_t word, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
}

}  // namespace

// Each byte is XORed in before the multiply; passing an earlier result as `state` continues one
// digest across chunks.
uint64_t Fnv1a64(const void* data, size_t size, uint64_t state) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    state ^= bytes[i];
    state *= kFnv1a64Prime;
  }
  return state;
}

void FillPseudoRandom(uint32_t seed, uint64_t offset, void* out, size_t size) {
  const uint64_t key = StreamKey(seed);
  unsigned char* dest = static_cast<unsigned char*>(out);
  unsigned char word[8];
  // Leading part of a word when `offset` is not word-aligned.
  if (offset % 8 != 0 && size > 0) {
    StoreLittleEndian(StreamWord(key, offset / 8), word);
    size_t skip = offset % 8;
    size_t take = size < 8 - skip ? size : 8 - skip;
    std::memcpy(dest, word + skip, take);
    dest += take;
    size -= take;
    offset += take;
  }
  uint64_t index = offset / 8;
  for (; size >= 8; size -= 8, dest += 8, ++index) StoreLittleEndian(StreamWord(key, index), dest);
  if (size > 0) {
    StoreLittleEndian(StreamWord(key, index), word);
    std::memcpy(dest, word, size);
  }
}

std::vector<unsigned char> PseudoRandomBytes(uint32_t seed, size_t size) {
  std::vector<unsigned char> bytes(size);
  FillPseudoRandom(seed, 0, bytes.data(), size);
  return bytes;
}

// Memory stays at one 64 KiB chunk however large byteCount is. The result equals Fnv1a64 over
// PseudoRandomBytes(seed, byteCount), since neither the stream nor the hash depends on chunking.
uint64_t PseudoRandomDigest(uint32_t seed, uint64_t byteCount) {
  std::vector<unsigned char> chunk(64 * 1024);
  uint64_t state = kFnv1a64Offset;
  for (uint64_t offset = 0; offset < byteCount;) {
    size_t size =
        static_cast<size_t>(byteCount - offset < chunk.size() ? byteCount - offset : chunk.size());
    FillPseudoRandom(seed, offset, chunk.data(), size);
    state = Fnv1a64(chunk.data(), size, state);
    offset += size;
  }
  return state;
}

}  // namespace muxbridge::sim
