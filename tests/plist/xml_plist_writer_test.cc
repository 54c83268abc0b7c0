/*
 * Tests that the XML plist writer turns a PlistDict into exact bytes. The plist_test_util helpers
 * supply the fixed header and footer, and Body() strips them so most cases compare only the dict
 * part. The cases cover key order, nesting, integer limits, appending to a buffer, and how each
 * XmlStyle treats markup characters, control bytes and empty containers.
 */
#include "plist/xml_plist_writer.h"

#include <gtest/gtest.h>

#include <climits>

#include "plist_test_util.h"

namespace muxbridge {
namespace {

using ::muxbridge::testing::kPlistFooter;
using ::muxbridge::testing::kPlistHeader;
using ::muxbridge::testing::WriteToString;

// The body of a written document, between the fixed header and footer.
std::string Body(const PlistDict& root) {
  // Checks that the document starts with the header, ends with the footer, and is at least as long
  // as the two together, then returns the bytes between them.
  std::string document = WriteToString(root);
  EXPECT_EQ(document.compare(0, kPlistHeader.size(), kPlistHeader), 0);
  EXPECT_GE(document.size(), kPlistHeader.size() + kPlistFooter.size());
  EXPECT_EQ(document.substr(document.size() - kPlistFooter.size()), kPlistFooter);
  return document.substr(kPlistHeader.size(),
                         document.size() - kPlistHeader.size() - kPlistFooter.size());
}

// Pins the exact bytes of a four-key request against a stored body. The header alone is 164 bytes
// of the 404.
TEST(XmlPlistWriterTest, ListenRequestIsByteExact) {
  PlistDict root;
  root.SetString("ProgName", "Brontel");
  root.SetString("MessageType", "Listen");
  root.SetString("ClientVersionString", "Awesome");
  root.SetString("BundleID", "com.Vaskerholm.Brontel");
  std::string expected = ::muxbridge::testing::ListenRequestBody();
  EXPECT_EQ(kPlistHeader.size(), 164u);
  EXPECT_EQ(expected.size(), 404u);
  EXPECT_EQ(WriteToString(root), expected);
}

// DeviceID is written before Properties although it was set last, so keys come out sorted, not in
// insertion order. Each nested dict adds one tab to its lines.
TEST(XmlPlistWriterTest, NestedDictAndIntegers) {
  PlistDict root;
  PlistDict* properties = root.SetDict("Properties");
  properties->SetString("SerialNumber", "abc");
  properties->SetInteger("ProductID", 42);
  root.SetInteger("DeviceID", -7);
  EXPECT_EQ(Body(root),
            "<dict>\n"
            "\t<key>DeviceID</key>\n"
            "\t<integer>-7</integer>\n"
            "\t<key>Properties</key>\n"
            "\t<dict>\n"
            "\t\t<key>ProductID</key>\n"
            "\t\t<integer>42</integer>\n"
            "\t\t<key>SerialNumber</key>\n"
            "\t\t<string>abc</string>\n"
            "\t</dict>\n"
            "</dict>\n");
}

TEST(XmlPlistWriterTest, EmptyDicts) {
  PlistDict root;
  // An empty root gives 164 header bytes plus 15 for "<dict>\n</dict>\n" plus the footer, 188 in
  // all, so the footer is 9 bytes.
  EXPECT_EQ(WriteToString(root), kPlistHeader + "<dict>\n</dict>\n" + kPlistFooter);
  EXPECT_EQ(WriteToString(root).size(), 188u);

  // Under the default style an empty nested dict keeps separate open and close lines, indented one
  // tab.
  root.SetDict("E");
  EXPECT_EQ(Body(root), "<dict>\n\t<key>E</key>\n\t<dict>\n\t</dict>\n</dict>\n");
}

// Both int32 limits are printed in full decimal, INT32_MIN with its sign.
TEST(XmlPlistWriterTest, IntegerExtremes) {
  PlistDict root;
  root.SetInteger("a", 0);
  root.SetInteger("b", -1);
  root.SetInteger("c", INT32_MAX);
  root.SetInteger("d", INT32_MIN);
  EXPECT_EQ(Body(root),
            "<dict>\n"
            "\t<key>a</key>\n\t<integer>0</integer>\n"
            "\t<key>b</key>\n\t<integer>-1</integer>\n"
            "\t<key>c</key>\n\t<integer>2147483647</integer>\n"
            "\t<key>d</key>\n\t<integer>-2147483648</integer>\n"
            "</dict>\n");
}

// Keys are ordered by their bytes: the empty key comes first, then the uppercase ASCII names, then
// the key starting with byte 0xc3, which is above every ASCII byte. The default style copies < & >
// and " into the text unchanged.
TEST(XmlPlistWriterTest, KeysInByteOrderAndTextUnescaped) {
  PlistDict root;
  root.SetString("\xc3\xa9", "");
  root.SetString("PortNumber", "a<&>\"b");
  root.SetString("DeviceID", "x");
  root.SetString("", "empty key");
  root.SetString("MessageType", "y");
  EXPECT_EQ(Body(root),
            "<dict>\n"
            "\t<key></key>\n\t<string>empty key</string>\n"
            "\t<key>DeviceID</key>\n\t<string>x</string>\n"
            "\t<key>MessageType</key>\n\t<string>y</string>\n"
            "\t<key>PortNumber</key>\n\t<string>a<&>\"b</string>\n"
            "\t<key>\xc3\xa9</key>\n\t<string></string>\n"
            "</dict>\n");
}

// WriteXmlPlist appends to the vector and keeps what was there, including an embedded NUL. Two
// calls give two whole documents one after the other.
TEST(XmlPlistWriterTest, AppendsAfterExistingBytes) {
  PlistDict root;
  root.SetInteger("n", 1);
  std::vector<unsigned char> out = {'x', 'y', 0};
  WriteXmlPlist(root, out);
  WriteXmlPlist(root, out);
  std::string document = WriteToString(root);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("xy\0", 3) + document + document);
}

// The daemon's style: any text makes a well-formed document, and empty
// containers are written short; the default copies text as it is.
TEST(XmlPlistWriterTest, DaemonStyleEscapesTextAndShortensEmptyContainers) {
  PlistDict root;
  root.SetString("a<&>", "x<y>&\x01\xff");
  root.SetArray("list");
  root.SetDict("none");
  struct Case {
    XmlStyle style;
    std::string body;
  };
  // {} is the default style, which copies text and writes empty containers open and close.
  // kDaemonXmlStyle escapes < & >, replaces both \x01 and \xff with the same three-byte sequence,
  // and writes empty containers as <array/> and <dict/>. {MarkupOnly, false} escapes only the
  // markup characters and keeps the long empty form.
  const Case cases[] = {
      {{},
       "<dict>\n\t<key>a<&></key>\n\t<string>x<y>&\x01\xff</string>\n\t<key>list</key>\n"
       "\t<array>\n\t</array>\n\t<key>none</key>\n\t<dict>\n\t</dict>\n</dict>\n"},
      {kDaemonXmlStyle,
       "<dict>\n\t<key>a&lt;&amp;&gt;</key>\n\t<string>x&lt;y&gt;&amp;\xEF\xBF\xBD\xEF\xBF\xBD"
       "</string>\n\t<key>list</key>\n\t<array/>\n\t<key>none</key>\n\t<dict/>\n</dict>\n"},
      {{XmlTextRule::MarkupOnly, false},
       "<dict>\n\t<key>a&lt;&amp;&gt;</key>\n\t<string>x&lt;y&gt;&amp;\x01\xff</string>\n"
       "\t<key>list</key>\n\t<array>\n\t</array>\n\t<key>none</key>\n\t<dict>\n\t</dict>\n"
       "</dict>\n"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> out;
    WriteXmlPlist(root, out, c.style);
    EXPECT_EQ(std::string(out.begin(), out.end()), kPlistHeader + c.body + kPlistFooter);
  }
}

}  // namespace
}  // namespace muxbridge
