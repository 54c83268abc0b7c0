/*
 * Converts bytes to and from the standard Base64 text used for plist data. Encoding packs every
 * three input bytes into a 24-bit group and writes four alphabet characters, padding a short last
 * group with '='; decoding pushes 6 bits per character into an accumulator and emits a byte each
 * time 8 or more are gathered.
 */
#include "plist/base64.h"

#include <cstdint>

namespace muxbridge {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(const std::vector<unsigned char>& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    // A last group of one byte gives two characters and "=="; one of two bytes gives three
    // characters and one '='.
    text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

bool Base64Decode(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  uint32_t group = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int value = Base64Value(c);
    if (value < 0 || padding) return false;
    group = (group << 6) | static_cast<uint32_t>(value);
    bits += 6;
    // Bits left over at the end are dropped: four characters with one '=' give 18 bits, so bytes
    // are emitted at 12 and at 10 gathered bits, and the last 2 bits go unused.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(group >> bits));
    }
  }
  return true;
}

}  // namespace muxbridge
