/*
 * Tests for PlistDict's setters and getters. Setting a key to a value of the kind it already holds
 * updates that node in place, so earlier pointers stay valid. Setting another kind replaces the
 * node and any subtree under it. Typed getters report false on a kind mismatch and leave their
 * output alone. Entries iterate in unsigned byte order of their keys.
 */
#include "plist/plist_dict.h"

#include <gtest/gtest.h>

#include "plist_test_util.h"

namespace muxbridge {
namespace {

using ::muxbridge::testing::Keys;

TEST(PlistDictTest, SetOfSameKindUpdatesTheNodeInPlace) {
  PlistDict dict;
  dict.SetString("S", "one");
  dict.SetInteger("I", 1);
  PlistDict* child = dict.SetDict("D");
  child->SetString("inner", "kept");
  // These node addresses are taken before the second round of setters; the later equality checks
  // prove the nodes were reused, not freed and reallocated.
  const PlistNode* stringNode = dict.Find("S");
  const PlistNode* integerNode = dict.Find("I");

  dict.SetString("S", "two");
  dict.SetInteger("I", 2);
  // A second SetDict on an existing dict returns the same child, and its "inner" entry survives.
  EXPECT_EQ(dict.SetDict("D"), child);

  EXPECT_EQ(dict.Find("S"), stringNode);
  EXPECT_EQ(dict.Find("I"), integerNode);
  std::string text;
  int32_t value = 0;
  EXPECT_TRUE(dict.GetString("S", text));
  EXPECT_EQ(text, "two");
  EXPECT_TRUE(dict.GetInteger("I", value));
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(child->GetString("inner", text));
  EXPECT_EQ(text, "kept");
  // Updating in place adds no duplicate entries, so exactly the three keys remain.
  EXPECT_EQ(dict.entries().size(), 3u);
}

TEST(PlistDictTest, SetOfAnotherKindReplacesTheNodeUnderTheSameKey) {
  PlistDict dict;
  dict.SetInteger("A", 5);
  dict.SetString("A", "text");
  EXPECT_EQ(dict.Find("A")->GetType(), PlistType::String);

  dict.SetDict("B")->SetDict("deeper")->SetString("x", "y");
  dict.SetInteger("B", 7);  // the whole subtree goes (leak check under asan)
  EXPECT_EQ(dict.Find("B")->GetType(), PlistType::Integer);

  dict.SetString("C", "was a string");
  // Replacing a string with a dict yields a fresh, empty dict rather than one converted from the
  // old value.
  PlistDict* fresh = dict.SetDict("C");
  EXPECT_TRUE(fresh->entries().empty());
  // Each replacement keeps a single entry per key.
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(PlistDictTest, ReplacingTextMayComeFromTheReplacedSubtreeOrBeNull) {
  PlistDict dict;
  dict.SetDict("K")->SetString("inner", "survives");
  // `inner` refers to text owned by the node that the next SetString destroys, so the setter must
  // take its copy before discarding the old subtree.
  const std::string& inner =
      static_cast<const PlistString*>(dict.GetDict("K")->Find("inner"))->text;
  dict.SetString("K", inner.c_str());
  std::string text;
  EXPECT_TRUE(dict.GetString("K", text));
  EXPECT_EQ(text, "survives");

  // Null text is stored as an empty string, not as an absent key.
  dict.SetString("K", nullptr);
  EXPECT_TRUE(dict.GetString("K", text));
  EXPECT_EQ(text, "");
}

TEST(PlistDictTest, TypedLookUpsNeverConvertAndLeaveOutputUntouched) {
  PlistDict dict;
  dict.SetString("S", "5");
  dict.SetInteger("I", 5);
  dict.SetDict("D");
  std::string text = "untouched";
  int32_t value = -99;

  // Every failed look-up leaves `value` at -99: no conversion from the string "5" and no reset to
  // zero.
  EXPECT_FALSE(dict.GetInteger("S", value));
  EXPECT_FALSE(dict.GetInteger("D", value));
  EXPECT_FALSE(dict.GetInteger("absent", value));
  EXPECT_EQ(value, -99);
  EXPECT_FALSE(dict.GetString("I", text));
  EXPECT_FALSE(dict.GetString("D", text));
  // Key matching is byte for byte.
  EXPECT_FALSE(dict.GetString("s", text));  // no case folding
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(dict.GetDict("S"), nullptr);
  EXPECT_EQ(dict.GetDict("absent"), nullptr);
  EXPECT_EQ(dict.Find("absent"), nullptr);
}

TEST(PlistDictTest, IteratesInUnsignedByteOrder) {
  PlistDict dict;
  for (const char* key : {"ProgName", "\xff", "MessageType", "BundleID", "ab", "\x80",
                          "ClientVersionString", "", "a", "ProductID"}) {
    dict.SetInteger(key, 0);
  }
  // Byte order puts the empty key first, uppercase before lowercase, and 0x80 and 0xff after all
  // ASCII keys; a signed char comparison would put those two first.
  EXPECT_EQ(Keys(dict),
            (std::vector<std::string>{"", "BundleID", "ClientVersionString", "MessageType",
                                      "ProductID", "ProgName", "a", "ab", "\x80", "\xff"}));
}

}  // namespace
}  // namespace muxbridge
