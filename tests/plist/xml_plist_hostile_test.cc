// Inputs that must not crash the host or make the reader look outside the
// text it was given.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "plist/xml_plist_reader.h"
#include "plist_test_util.h"

namespace muxbridge {
namespace {

using ::muxbridge::testing::DictDocument;
using ::muxbridge::testing::Keys;
using ::muxbridge::testing::Read;

// Reads `text` on a thread with the default stack size, the way the listener
// and proxy threads run; returns the number of top-level pairs read.
size_t PairsReadOnThread(const std::string& text) {
  size_t pairs = 0;
  std::thread reader([&] { pairs = Read(text)->entries().size(); });
  reader.join();
  return pairs;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A readable document whose dict also holds `depth` levels of `level`: it
// nests that deep for the parser, while a naive count of '<' against "</"
// and "/>" sees each level closed again.
std::string DeepDocument(const std::string& level, size_t depth) {
  return DictDocument("<key>A</key><string>x</string><key>B</key><dict>" + Repeat(level, depth) +
                      "</dict>");
}

struct HidingCase {
  const char* name;
  const char* level;
};

void PrintTo(const HidingCase& hiding, std::ostream* os) { *os << hiding.name; }

class DeepNestingTest : public ::testing::TestWithParam<HidingCase> {};

TEST_P(DeepNestingTest, HundredThousandLevelsReadAsEmpty) {
  EXPECT_EQ(PairsReadOnThread(DeepDocument(GetParam().level, 100000)), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Hiding, DeepNestingTest,
    ::testing::Values(HidingCase{"Plain", "<a>"}, HidingCase{"Dicts", "<key>k</key><dict>"},
                      HidingCase{"CloseInAttribute", "<a x=\"</a>\" y='/>'>"},
                      HidingCase{"CloseInComment", "<a><!--</a>-->"},
                      HidingCase{"CloseInCdata", "<a><![CDATA[</a>]]>"},
                      HidingCase{"CloseInUnknown", "<a><!x </a>"},
                      HidingCase{"CloseInDeclarationValue", "<a><?xml a\"b version=\" </a>\"?>"},
                      HidingCase{"CloseSwallowedByReference", "<a>&#x</a>x1;"},
                      HidingCase{"CloseSwallowedByDecimalReference", "<a>&#</a>#1;"},
                      HidingCase{"SlashGreaterInText", "<a>/>"}),
    [](const ::testing::TestParamInfo<HidingCase>& info) { return info.param.name; });

TEST(XmlPlistHostileTest, NestingUpToTheLimitIsRead) {
  // plist, dict and key are three levels; every nested dict adds one.
  auto nested = [](int dicts) {
    std::string pairs = "<key>A</key><string>x</string>";
    for (int i = 0; i < dicts; ++i) pairs += "<key>d</key><dict>";
    pairs += "<key>leaf</key><string>y</string>";
    for (int i = 0; i < dicts; ++i) pairs += "</dict>";
    return DictDocument(pairs);
  };
  const int atLimit = kMaxXmlNestingDepth - 3;
  EXPECT_EQ(ScanXmlShape(nested(atLimit).c_str(), {2 * kMaxXmlNestingDepth, 100}).depth,
            kMaxXmlNestingDepth);
  auto dict = Read(nested(atLimit));
  const PlistDict* level = dict.get();
  for (int i = 0; i < atLimit && level != nullptr; ++i) level = level->GetDict("d");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(Keys(*level), std::vector<std::string>{"leaf"});
  EXPECT_TRUE(Read(nested(atLimit + 1))->entries().empty());
}

// Nesting a daemon never sends, within a body of ordinary size, kept the
// parser busy for seconds (its cost is depth times elements) while a stop
// of the thread reading it waited: it reads as empty.
TEST(XmlPlistHostileTest, ABodyNestedAThousandLevelsReadsAsEmpty) {
  std::string pairs = "<key>A</key><string>x</string>";
  for (int i = 0; i < 1000; ++i) pairs += "<key>d</key><dict>";
  for (int i = 0; i < 1000; ++i) pairs += "</dict>";
  EXPECT_TRUE(Read(DictDocument(pairs))->entries().empty());
}

// Comments and CDATA sections are read as the parser reads them, so that
// under the low nesting bound they do not make an ordinary document deep.
TEST(XmlPlistHostileTest, CommentsAndCdataDoNotAddDepth) {
  std::string pairs = "<!-- a <b> <c> comment --><![CDATA[<d><e>]]>";
  for (int i = 0; i < 100; ++i) pairs += "<key>k" + std::to_string(i) + "</key><string>v</string>";
  const std::string text = DictDocument(pairs);
  EXPECT_EQ(ScanXmlShape(text.c_str(), {kMaxXmlNestingDepth, kMaxXmlAttributes}).depth, 3);
  EXPECT_EQ(Read(text)->entries().size(), 100u);
}

// A truncated multi-byte character would make the parser swallow the '<' of
// the closing tag after it, nesting the rest of the document deeper: it
// reads as '?', and the rest of the document reads as it stands (a daemon
// that sends one broken serial must not lose its whole device list).
TEST(XmlPlistHostileTest, ATruncatedCharacterHidesNoClosingTag) {
  std::string pairs = "<key>S</key><string>bad\xc9</string>";
  for (int i = 0; i < 50; ++i) pairs += "<key>d" + std::to_string(i) + "</key><dict></dict>";
  auto dict = Read(DictDocument(pairs + "<key>last</key><string>x\xe2\x82</string>"));
  EXPECT_EQ(dict->entries().size(), 52u);
  std::string text;
  EXPECT_TRUE(dict->GetString("S", text));
  EXPECT_EQ(text, "bad?");
  EXPECT_TRUE(dict->GetString("last", text));
  EXPECT_EQ(text, "x?\x82");
  EXPECT_EQ(PairsReadOnThread(DeepDocument("<a>\xc9</a>", 100000)), 2u) << "nothing deep left";
}

// The bytes a whole character takes are its own, never the start of
// another: a serial of "\xff\xfe\xc0\x80" in one entry of a device list
// once hid every entry (the whole answer read as empty).
TEST(XmlPlistHostileTest, AMalformedSerialHidesNoOtherEntry) {
  // As many elements after it as a device's properties make.
  const std::string properties = Repeat("<key>Property</key><string>value</string>", 20);
  auto dict =
      Read(DictDocument("<key>DeviceList</key><array>"
                        "<dict><key>SerialNumber</key><string>\xff\xfe\xc0\x80</string>" +
                        properties + "</dict><dict><key>SerialNumber</key><string>GOOD</string>" +
                        properties + "</dict></array>"));
  const PlistArray* list = dict->GetArray("DeviceList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 2u);
  std::string serial;
  EXPECT_TRUE(static_cast<const PlistDict&>(*list->items[1]).GetString("SerialNumber", serial));
  EXPECT_EQ(serial, "GOOD");
}

// Whatever byte leads a character and however many continuation bytes
// follow it, the pair after it is read: the reader takes characters as the
// parser does.
TEST(XmlPlistHostileTest, EveryLeadByteIsTakenAsTheParserTakesIt) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (size_t continuation = 0; continuation <= 3; ++continuation) {
      // The last byte may lead a character of its own, to the parser.
      for (char last : {'\x80', '\xe0'}) {
        std::string odd =
            std::string(1, static_cast<char>(lead)) + std::string(continuation, '\x80');
        if (continuation > 0) odd.back() = last;
        auto dict = Read(DictDocument("<key>odd</key><string>" + odd + "</string>" +
                                      Repeat("<key>next</key><string>x</string>", 20)));
        std::string next;
        EXPECT_TRUE(dict->GetString("next", next) && next == "x")
            << std::hex << lead << " and " << continuation << " ending " << int(last);
      }
    }
  }
}

TEST(XmlPlistHostileTest, OrdinaryDocumentsAreNotMistakenForDeepOnes) {
  // Many siblings, self-closing elements, attributes, a DOCTYPE and
  // references must not add up to depth.
  std::string pairs;
  for (int i = 0; i < 500; ++i) {
    pairs += "<key>k" + std::to_string(i) + "</key><true/><key>s" + std::to_string(i) +
             "</key><string a=\"1\" b='/>'>&amp;&#65;\xc3\xa9</string>";
  }
  std::string text = DictDocument(pairs);
  XmlShape shape = ScanXmlShape(text.c_str(), {1000, 100});
  EXPECT_EQ(shape.depth, 3);
  EXPECT_EQ(shape.attributes, 2);
  auto dict = Read(text);
  EXPECT_EQ(dict->entries().size(), 500u);
  std::string value;
  EXPECT_TRUE(dict->GetString("s499", value));
  EXPECT_EQ(value, "&A\xc3\xa9");
}

TEST(XmlPlistHostileTest, CommentBeforeManyPairsStillReads) {
  // The depth scan stops modelling structure at a comment and over-counts
  // from there; an ordinary event with a comment must not be dropped.
  std::string pairs = "<!-- properties -->";
  for (int i = 0; i < 100; ++i) {
    pairs += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
  }
  EXPECT_EQ(Read(DictDocument(pairs))->entries().size(), 100u);
}

// One element carrying 100,000 distinct attributes (about 1 MiB) used to
// keep the parser busy for many seconds: the parser checks each attribute
// against all earlier ones. Such a text reads as empty, at once; a few
// attributes, as in every property list, are fine.
TEST(XmlPlistHostileTest, AttributeFloodReadsAsEmpty) {
  auto element = [](int attributes) {
    std::string tag = "<string";
    for (int i = 0; i < attributes; ++i) tag += " a" + std::to_string(i) + "=\"\"";
    return DictDocument("<key>K</key>" + tag + ">v</string>");
  };
  EXPECT_EQ(Keys(*Read(element(kMaxXmlAttributes))), std::vector<std::string>{"K"});
  EXPECT_TRUE(Read(element(100000))->entries().empty());
  // Where the scan cannot read structure (after a stray '<'), every '='
  // counts.
  std::string hidden = "<1>" + std::string(kMaxXmlAttributes + 1, '=');
  EXPECT_TRUE(Read(DictDocument("<key>K</key><string>v</string>" + hidden))->entries().empty());
}

// `text` and its NUL placed at the very end of a readable page, followed by
// an inaccessible one: any read past the terminator faults.
class GuardedText {
 public:
  explicit GuardedText(const std::string& text) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    map_ = static_cast<char*>(map);
    EXPECT_EQ(mprotect(map_ + page_, page_, PROT_NONE), 0);
    text_ = map_ + page_ - (text.size() + 1);
    std::memcpy(text_, text.c_str(), text.size() + 1);
  }
  ~GuardedText() { munmap(map_, 2 * page_); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  const char* get() const { return text_; }

 private:
  size_t page_ = 0;
  char* map_ = nullptr;
  char* text_ = nullptr;
};

const char kFifteenBytes[] = "<?xml.0>\n\t<t>\n\xc9";
const char kOpenString[] = "<?xml version=\"1.0\"?><plist><dict><key>K</key><string>v\xc9";

TEST(XmlPlistHostileTest, ParserTrapsStayHarmlessAndInsideTheText) {
  // A truncated character before the end, and the inputs that hit the
  // parser's compiled-in assertions or its endless loop.
  ASSERT_EQ(std::strlen(kFifteenBytes), 15u);
  for (const char* text : {kFifteenBytes, kOpenString, "\xef", "<?xml ", "\xef\xbb", "<?xml \xef",
                           "<a>&#x", "<a>&#;", "<plist><dict><key>\xef"}) {
    GuardedText guarded(text);
    PlistDict dict;
    ReadXmlPlist(guarded.get(), dict);
    std::string value;
    dict.GetString("K", value);
    EXPECT_TRUE(value.empty() || value == "v?") << value;  // the truncated character as ?
  }

  // Bytes the caller keeps behind the terminator are not part of the text.
  std::string buffer = std::string(kOpenString) + '\0' + "leak</string></dict></plist>";
  PlistDict dict;
  ReadXmlPlist(buffer.c_str(), dict);
  std::string value;
  dict.GetString("K", value);
  EXPECT_EQ(value.find("leak"), std::string::npos) << value;
}

}  // namespace
}  // namespace muxbridge
