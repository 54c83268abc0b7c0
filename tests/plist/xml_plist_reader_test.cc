/*
 * Tests for ReadXmlPlist. They cover integer parsing at 32 and 64 bits, which elements become
 * nodes, how keys pair with values, repeated keys, empty and whitespace text, and entity decoding.
 * They also check that damaged input keeps the pairs before the damage and that unreadable input
 * changes nothing. Finally they round-trip the writer's output and read captured daemon packet
 * bodies.
 */
#include "plist/xml_plist_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "plist_test_util.h"

namespace muxbridge {
namespace {

using ::muxbridge::testing::DictDocument;
using ::muxbridge::testing::Keys;
using ::muxbridge::testing::Read;
using ::muxbridge::testing::SameTree;
using ::muxbridge::testing::WriteToString;

// "<absent>" survives only when GetString fails, because a failed look-up leaves the output
// untouched.
std::string StringAt(const PlistDict& dict, const std::string& key) {
  std::string text = "<absent>";
  dict.GetString(key, text);
  return text;
}

// INT64_MIN marks a missing or non-32-bit value; no int32_t can equal it.
int64_t IntegerAt(const PlistDict& dict, const std::string& key) {
  int32_t value = 0;
  if (!dict.GetInteger(key, value)) return INT64_MIN;
  return value;
}

// The body of a captured daemon packet (the 16-byte header dropped).
std::string SampleBody(const std::string& name) {
  // MUXBRIDGE_PLIST_TEST_DATA names the directory that holds the captured packets.
  std::ifstream file(std::string(MUXBRIDGE_PLIST_TEST_DATA) + "/" + name, std::ios::binary);
  std::string packet((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_GT(packet.size(), 16u) << name;
  // A packet of 16 bytes or fewer gives an empty body, and the expectation above fails.
  return packet.size() > 16 ? packet.substr(16) : std::string();
}

// An integer that does not fit is not an integer of that width: never a
// wrapped or saturated number (a device number of 99999999999999999999
// once became -1).
TEST(XmlPlistReaderTest, IntegerTextConversion) {
  // Example: "2147483648" is INT32_MAX + 1, so it fits only the 64-bit getter. "12abc" keeps its
  // leading digits, and "0x1F" reads as 0 because only the 0 before 'x' is taken.
  constexpr int64_t kNone = INT64_MIN;  // not an integer of that width
  const struct {
    const char* text;
    int64_t value32;
    int64_t value64;
  } cases[] = {
      {"42", 42, 42},
      {"-7", -7, -7},
      {"+5", 5, 5},
      {"12abc", 12, 12},
      {"2147483647", INT32_MAX, INT32_MAX},
      {"-2147483648", INT32_MIN, INT32_MIN},
      {"2147483648", kNone, 2147483648},
      {"4294967295", kNone, 4294967295},
      {"-2147483649", kNone, -2147483649},
      {"9223372036854775807", kNone, INT64_MAX},
      {"99999999999999999999", kNone, kNone},
      {"-99999999999999999999", kNone, kNone},
      {"abc", 0, 0},
      {"0x1F", 0, 0},
      {" \t 13 ", 13, 13},
      {"", 0, 0},
      {"-", 0, 0},
  };
  for (const auto& c : cases) {
    auto dict = Read(DictDocument(std::string("<key>n</key><integer>") + c.text + "</integer>"));
    // `wide` starts at kNone, so a failed GetInteger64 leaves kNone in place for the comparison.
    int64_t wide = kNone;
    dict->GetInteger64("n", wide);
    EXPECT_EQ(IntegerAt(*dict, "n"), c.value32) << '"' << c.text << '"';
    EXPECT_EQ(wide, c.value64) << '"' << c.text << '"';
  }
}

TEST(XmlPlistReaderTest, ArraysAndDataAreReadOtherValuesSkippedWithTheirKeys) {
  // <true/> and <real> are dropped together with their keys, while arrays, nested dicts and data
  // become nodes.
  auto dict = Read(DictDocument(
      "<key>A</key><true/><key>B</key><string>x</string>"
      "<key>C</key><array><string>in</string><dict><key>D</key><string>no</string></dict></array>"
      "<key>E</key><data>AAAA</data><key>F</key><real>1.5</real><key>G</key><integer>3</integer>"));
  EXPECT_EQ(Keys(*dict), (std::vector<std::string>{"B", "C", "E", "G"}));
  EXPECT_EQ(StringAt(*dict, "B"), "x");
  EXPECT_EQ(IntegerAt(*dict, "G"), 3);
  const PlistArray* array = dict->GetArray("C");
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->items.size(), 2u);
  EXPECT_EQ(static_cast<const PlistString&>(*array->items[0]).text, "in");
  ASSERT_EQ(array->items[1]->GetType(), PlistType::Dict);
  EXPECT_EQ(StringAt(static_cast<const PlistDict&>(*array->items[1]), "D"), "no");
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(dict->GetData("E", bytes));
  // The base64 text "AAAA" decodes to three zero bytes.
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 0, 0}));
}

TEST(XmlPlistReaderTest, PairingFollowsElementsOnly) {
  // Text between elements and comments are ignored. A value before any key is dropped, and so is
  // the extra "y" after A's value. Key B followed directly by key C loses B, C and the string
  // after them; the comment between D and its integer does not break the pair.
  auto dict =
      Read(DictDocument("ignored <string>before any key</string><!-- note -->"
                        "<key>A</key>text<string>x</string><string>y</string>"
                        "<key>B</key><key>C</key><string>dropped with B</string>"
                        "<key>D</key><!-- c --><integer>4</integer>"));
  EXPECT_EQ(Keys(*dict), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(StringAt(*dict, "A"), "x");
  EXPECT_EQ(IntegerAt(*dict, "D"), 4);
}

TEST(XmlPlistReaderTest, RepeatedKeysLastWinsAndDictsMerge) {
  // A later pair replaces an earlier one even across kinds, so A ends as the integer 5. Two dicts
  // under P merge: k2 takes the later text and k1 and k3 both remain.
  auto dict = Read(DictDocument(
      "<key>A</key><string>x</string><key>A</key><integer>5</integer>"
      "<key>P</key><dict><key>k1</key><string>1</string><key>k2</key><string>old</string></dict>"
      "<key>P</key><dict><key>k2</key><string>new</string><key>k3</key><integer>3</integer></"
      "dict>"));
  EXPECT_EQ(IntegerAt(*dict, "A"), 5);
  const PlistDict* merged = dict->GetDict("P");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(Keys(*merged), (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(StringAt(*merged, "k2"), "new");
}

TEST(XmlPlistReaderTest, MissingTextsReadAsEmpty) {
  auto dict = Read(DictDocument(
      "<key>s1</key><string></string><key>s2</key><string/><key>s3</key><string>  </string>"
      "<key>i</key><integer/><key/><string>empty key</string>"));
  EXPECT_EQ(StringAt(*dict, "s1"), "");
  EXPECT_EQ(StringAt(*dict, "s2"), "");
  EXPECT_EQ(StringAt(*dict, "s3"), "");
  EXPECT_EQ(IntegerAt(*dict, "i"), 0);
  EXPECT_EQ(StringAt(*dict, ""), "empty key");
}

TEST(XmlPlistReaderTest, TextIsDecodedAndWhiteSpaceCondensed) {
  auto dict = Read(
      DictDocument("<key> K  1 </key><string>\n a &amp; &lt;b&gt; &#65;&#x42; \t c </string>"));
  EXPECT_EQ(StringAt(*dict, "K 1"), "a & <b> AB c");
}

TEST(XmlPlistReaderTest, TrailingKeyEndsTheDict) {
  // A key with no value before its dict closes is dropped, both in the nested N (where "last"
  // goes) and at the top level (where "orphan" goes); the keys then come out sorted.
  auto dict =
      Read(DictDocument("<key>A</key><string>x</string>"
                        "<key>N</key><dict><key>B</key><integer>1</integer><key>last</key></dict>"
                        "<key>C</key><string>after</string><key>orphan</key>"));
  EXPECT_EQ(Keys(*dict), (std::vector<std::string>{"A", "C", "N"}));
  EXPECT_EQ(Keys(*dict->GetDict("N")), (std::vector<std::string>{"B"}));
}

TEST(XmlPlistReaderTest, DamageKeepsCompletePairsBeforeIt) {
  std::string text = DictDocument(
      "<key>A</key><string>x</string><key>N</key><dict><key>B</key><integer>2</integer>"
      "<key>C</key><string q=>broken");
  // Cuts the text just after "broken", removing the closing tags and footer, so the document ends
  // inside a string with a malformed attribute.
  text.resize(text.find("broken") + 6);
  auto dict = Read(text);
  EXPECT_EQ(StringAt(*dict, "A"), "x");
  ASSERT_NE(dict->GetDict("N"), nullptr);
  EXPECT_EQ(IntegerAt(*dict->GetDict("N"), "B"), 2);
}

TEST(XmlPlistReaderTest, NothingReadableLeavesTheTargetUnchanged) {
  // An empty text, non-XML text, a plist whose root is an array, a dict with no plist element, a
  // wrongly cased Plist, an unterminated comment and an unterminated declaration all leave the
  // "pre" entry alone.
  const char* texts[] = {
      "",
      "not xml at all",
      "<plist version=\"1.0\"><array><string>a</string></array></plist>",
      "<dict><key>A</key><string>x</string></dict>",
      "<Plist><dict><key>A</key><string>x</string></dict></Plist>",
      "<!--",
      "<?xml ",
  };
  for (const char* text : texts) {
    PlistDict dict;
    dict.SetString("pre", "kept");
    ReadXmlPlist(text, dict);
    EXPECT_EQ(Keys(dict), std::vector<std::string>{"pre"}) << text;
  }
  PlistDict dict;
  // A null text is accepted and adds nothing.
  ReadXmlPlist(nullptr, dict);
  EXPECT_TRUE(dict.entries().empty());
}

TEST(XmlPlistReaderTest, DictNeedNotBeFirstChildOfPlist) {
  // The string before the first dict is skipped, and only that first dict is read; B in the second
  // dict is ignored.
  auto dict = Read(
      "<plist><string>s</string><dict><key>A</key><integer>1</integer></dict>"
      "<dict><key>B</key><integer>2</integer></dict></plist>");
  EXPECT_EQ(Keys(*dict), std::vector<std::string>{"A"});
}

TEST(XmlPlistReaderTest, WriterOutputReadsBackEqual) {
  // The tree holds an empty key, empty text, both int32 extremes, an empty nested dict and
  // non-ASCII bytes in a key and a value.
  PlistDict root;
  root.SetString("", "empty key");
  root.SetString("MessageType", "Connect");
  root.SetString("Spaced", "one two");
  root.SetString("Empty", "");
  root.SetInteger("Min", INT32_MIN);
  root.SetInteger("Max", INT32_MAX);
  PlistDict* level1 = root.SetDict("Nested");
  level1->SetInteger("Zero", 0);
  level1->SetDict("Empty");
  level1->SetDict("Deeper")->SetString("\xc3\xa9t\xc3\xa9", "\xe2\x82\xac");
  auto back = Read(WriteToString(root));
  EXPECT_TRUE(SameTree(root, *back)) << WriteToString(*back);
}

TEST(XmlPlistReaderTest, DaemonSamples) {
  auto listen = Read(SampleBody("listen-result-ok.bin"));
  EXPECT_EQ(StringAt(*listen, "MessageType"), "Result");
  EXPECT_EQ(IntegerAt(*listen, "Number"), 0);
  EXPECT_EQ(IntegerAt(*Read(SampleBody("connect-unknown-device-result-2.bin")), "Number"), 2);
  EXPECT_EQ(IntegerAt(*Read(SampleBody("unknown-command-result.bin")), "Number"), 1);

  auto attached = Read(SampleBody("attached-event-constructed.bin"));
  EXPECT_EQ(StringAt(*attached, "MessageType"), "Attached");
  EXPECT_EQ(IntegerAt(*attached, "DeviceID"), 3);
  const PlistDict* properties = attached->GetDict("Properties");
  ASSERT_NE(properties, nullptr);
  // The keys come back in sorted order, whatever order the packet listed them in.
  EXPECT_EQ(Keys(*properties),
            (std::vector<std::string>{"ConnectionSpeed", "ConnectionType", "DeviceID", "LocationID",
                                      "ProductID", "SerialNumber"}));
  EXPECT_EQ(IntegerAt(*properties, "ConnectionSpeed"), 480000000);
  EXPECT_EQ(StringAt(*properties, "ConnectionType"), "USB");
  EXPECT_EQ(IntegerAt(*properties, "ProductID"), 4776);
  EXPECT_EQ(StringAt(*properties, "SerialNumber"), "00008030-000C15E82E9A802E");

  auto detached = Read(SampleBody("detached-event-constructed.bin"));
  EXPECT_EQ(StringAt(*detached, "MessageType"), "Detached");
  EXPECT_EQ(StringAt(*Read(SampleBody("paired-event-constructed.bin")), "MessageType"), "Paired");

  // A device list: an empty array, and no "MessageType" at all.
  auto list = Read(SampleBody("listdevices-empty.bin"));
  // A device list reply holds only "DeviceList", with no "MessageType" key.
  EXPECT_EQ(Keys(*list), std::vector<std::string>{"DeviceList"});
  ASSERT_NE(list->GetArray("DeviceList"), nullptr);
  EXPECT_TRUE(list->GetArray("DeviceList")->items.empty());
  // The old binary reply: four bytes, not a plist.
  EXPECT_TRUE(Read(SampleBody("bad-version-result.bin"))->entries().empty());
}

}  // namespace
}  // namespace muxbridge
