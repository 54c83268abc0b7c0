// The reader's private copy of the text, placed so that it ends right at an
// inaccessible page: if the parser stepped beyond the padding after the
// text, the test process would fault. This binary replaces the global
// allocation functions to do the placing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plist/xml_plist_reader.h"

namespace {

// Armed with a size: the next allocation at least that large is guarded.
std::atomic<size_t> guardAtLeast{0};

struct GuardedBlock {
  char* map = nullptr;
  size_t mapLength = 0;
  void* user = nullptr;
};
constexpr int kMaxGuarded = 8;
GuardedBlock guardedBlocks[kMaxGuarded];

void* AllocateGuarded(size_t size) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t usable = (size + page - 1) / page * page;
  void* map =
      mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  char* base = static_cast<char*>(map);
  mprotect(base + usable, page, PROT_NONE);
  // Stale bytes, not zeros, so nothing but the block itself can stop a scan.
  std::memset(base, 'Q', usable);
  for (GuardedBlock& block : guardedBlocks) {
    if (block.map == nullptr) {
      block = {base, usable + page, base + usable - size};
      return block.user;
    }
  }
  std::abort();
}

bool ReleaseGuarded(void* user) {
  for (GuardedBlock& block : guardedBlocks) {
    if (block.map != nullptr && block.user == user) {
      munmap(block.map, block.mapLength);
      block = {};
      return true;
    }
  }
  return false;
}

}  // namespace

void* operator new(size_t size) {
  size_t armed = guardAtLeast.load();
  if (armed != 0 && size >= armed && guardAtLeast.compare_exchange_strong(armed, 0)) {
    return AllocateGuarded(size);
  }
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void operator delete(void* memory) noexcept {
  if (memory != nullptr && !ReleaseGuarded(memory)) std::free(memory);
}

void operator delete(void* memory, size_t) noexcept { operator delete(memory); }

namespace muxbridge {
namespace {

// Reads `text` with the reader's copy of it guarded. The text must be too
// long for a string's inline buffer, so that the copy is the reader's first
// allocation of its size.
size_t ReadGuarded(const std::string& text) {
  EXPECT_GE(text.size(), 16u);
  PlistDict dict;
  guardAtLeast = text.size() + 1;
  ReadXmlPlist(text.c_str(), dict);
  EXPECT_EQ(guardAtLeast.load(), 0u) << "the copy was not allocated";
  guardAtLeast = 0;
  return dict.entries().size();
}

TEST(ParseBufferGuardTest, TruncatedCharactersAtTheEndStayInsideTheCopy) {
  const std::string head = "<?xml version=\"1.0\"?><plist><dict><key>K</key><string>v";
  for (const char* lead : {"\xc9", "\xe2", "\xe2\x82", "\xf0", "\xf0\x9f\x98"}) {
    ReadGuarded(head + lead);
    ReadGuarded(std::string("  <?xml.0>\n\t<t>\n") + lead);  // leading blanks are skipped
  }
}

TEST(ParseBufferGuardTest, ParserAssertionInputsStayInsideTheCopy) {
  const std::string blanks(16, ' ');
  for (const char* text : {"\xef", "\xef\xbb", "<?xml ", "<?xml \xef", "<a>&#x", "<a>&#"}) {
    ReadGuarded(blanks + text);
  }
}

TEST(ParseBufferGuardTest, OrdinaryDocumentsStillRead) {
  EXPECT_EQ(ReadGuarded("<?xml version=\"1.0\"?><plist><dict><key>K</key><string>v</string>"
                        "</dict></plist>"),
            1u);
}

}  // namespace
}  // namespace muxbridge
