// Documents exchanged with two independent property-list implementations:
// Python's plistlib and the plistutil converter.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "plist_test_util.h"
#include "support/required_tool.h"

namespace muxbridge {
namespace {

using ::muxbridge::testing::Read;
using ::muxbridge::testing::SameTree;

// A Python expression for the text `bytes`.
std::string PythonString(const std::string& bytes) {
  // Every byte is written as a \xNN escape inside a bytes literal, then decoded as UTF-8. Quotes,
  // backslashes and non-ASCII bytes therefore need no Python escaping; for example, "a'" becomes
  // b'\x61\x27'.decode('utf-8').
  std::string literal = "b'";
  char hex[8];
  for (unsigned char c : bytes) {
    // "\xNN" is four characters plus the terminator, which fits the 8-byte buffer.
    std::snprintf(hex, sizeof(hex), "\\x%02x", c);
    literal += hex;
  }
  return literal + "'.decode('utf-8')";
}

// Declared ahead because PythonValue and PythonDict call each other for nested values.
std::string PythonDict(const PlistDict& dict);

// A Python expression equal to `node`.
std::string PythonValue(const PlistNode& node) {
  switch (node.GetType()) {
    case PlistType::String:
      return PythonString(static_cast<const PlistString&>(node).text);
    case PlistType::Integer:
      return std::to_string(static_cast<const PlistInteger&>(node).value);
    // Data stays a bytes literal without decoding, matching the bytes value plistlib loads for a
    // data element.
    case PlistType::Data: {
      std::string literal = "b'";
      char hex[8];
      for (unsigned char c : static_cast<const PlistData&>(node).bytes) {
        std::snprintf(hex, sizeof(hex), "\\x%02x", c);
        literal += hex;
      }
      return literal + "'";
    }
    case PlistType::Dict:
      return PythonDict(static_cast<const PlistDict&>(node));
    // The trailing ", " is valid in a Python list literal, and an empty array gives "[]".
    case PlistType::Array: {
      std::string literal = "[";
      for (const auto& item : static_cast<const PlistArray&>(node).items) {
        literal += PythonValue(*item) + ", ";
      }
      return literal + "]";
    }
  }
  // A type outside the listed cases yields None, which compares unequal to any loaded value.
  return "None";
}

// A Python dict expression equal to `dict`.
std::string PythonDict(const PlistDict& dict) {
  std::string literal = "{";
  for (const auto& [key, node] : dict.entries()) {
    // Keys go through PythonString too, so the empty key becomes an empty str.
    literal += PythonString(key) + ": " + PythonValue(*node) + ", ";
  }
  return literal + "}";
}

// A device list as a daemon that reports network devices sends it: a dict
// per connection, with 64-bit numbers and a socket-address blob.
void AddDeviceList(PlistDict& root) {
  PlistArray* list = root.SetArray("DeviceList");
  auto device = std::make_unique<PlistDict>();
  device->SetInteger("DeviceID", 4);
  PlistDict* properties = device->SetDict("Properties");
  properties->SetString("ConnectionType", "Network");
  // 5000000000 exceeds INT32_MAX, so the tree carries an integer that needs more than 32 bits.
  properties->SetInteger("ConnectionSpeed", 5000000000);
  properties->SetData("NetworkAddress", {0x10, 0x02, 0x00, 0x00, 192, 168, 1, 5});
  // The array owns its items through unique_ptr, so each item is moved in.
  list->items.push_back(std::move(device));
  auto number = std::make_unique<PlistInteger>();
  number->value = -3;
  list->items.push_back(std::move(number));
  // An empty array as the last item checks that both sides agree on an empty container inside an
  // array.
  list->items.push_back(std::make_unique<PlistArray>());
}

// Values our reader must recover from a foreign document, including text
// the other side escapes.
std::unique_ptr<PlistDict> ForeignTree() {
  auto root = std::make_unique<PlistDict>();
  root->SetString("MessageType", "Result");
  root->SetInteger("Number", 0);
  root->SetInteger("Min", INT32_MIN);
  root->SetInteger("Max", INT32_MAX);
  // The ampersand, angle brackets and both quote kinds must be escaped by the foreign writer and
  // unescaped by our reader.
  root->SetString("Escaped", "a & <b> \"q\" 'r'");
  root->SetString("Unicode", "\xc3\xa9\xe2\x82\xac");
  // An empty key must survive both writers and our reader.
  root->SetString("", "empty key");
  PlistDict* properties = root->SetDict("Properties");
  properties->SetString("SerialNumber", "00008030-000C15E82E9A802E");
  properties->SetInteger("ProductID", 4776);
  properties->SetDict("Empty");
  properties->SetDict("Deeper")->SetInteger("n", -7);
  AddDeviceList(*root);
  return root;
}

// Values our writer sends, free of text it would have to escape.
std::unique_ptr<PlistDict> OwnTree() {
  auto root = std::make_unique<PlistDict>();
  root->SetString("BundleID", "com.Vaskerholm.Brontel");
  root->SetString("MessageType", "Connect");
  root->SetString("Spaced text", "one two");
  root->SetString("Empty", "");
  root->SetString("Unicode", "\xc3\xa9\xe2\x82\xac");
  root->SetInteger("DeviceID", 3);
  root->SetInteger("Min", INT32_MIN);
  root->SetInteger("Max", INT32_MAX);
  PlistDict* nested = root->SetDict("Nested");
  nested->SetDict("Empty");
  nested->SetDict("Deeper")->SetString("k", "v");
  AddDeviceList(*root);
  return root;
}

// Each test gets its own temporary directory, which holds the scripts and documents exchanged with
// the external tools.
class PlistInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/muxbridge-plist-XXXXXX";
    // mkdtemp replaces the X characters in place, so dir_ takes the rewritten pattern.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // dir_ stays empty when the SetUp assertion failed, so nothing is removed then.
    if (!dir_.empty()) Shell("rm -rf '" + dir_ + "'");
  }

  // Returns std::system's status; callers treat only 0 as success.
  static int Shell(const std::string& command) { return std::system(command.c_str()); }

  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream file(PathOf(name), std::ios::binary);
    file << bytes;
  }

  std::string ReadFile(const std::string& name) const {
    std::ifstream file(PathOf(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  // Runs a Python script (given as text) with the temporary directory as
  // its argument; true on exit status 0.
  bool Python(const std::string& script) const {
    // The preamble binds `d` to the temporary directory passed as the first argument, so scripts
    // name their files relative to it.
    WriteFile("script.py", "import plistlib, sys, os\nd = sys.argv[1]\n" + script);
    return Shell("python3 '" + PathOf("script.py") + "' '" + dir_ + "'") == 0;
  }

  bool Plistutil(const std::string& in, const std::string& out, const char* format) const {
    // The tool's output is discarded; only its exit status decides the result. `format` is "xml"
    // or "bin".
    return Shell("plistutil -i '" + PathOf(in) + "' -o '" + PathOf(out) + "' -f " + format +
                 " >/dev/null 2>&1") == 0;
  }

  // A Python check that the plist in `name` loads as the value of `tree`.
  static std::string LoadsAs(const std::string& name, const PlistDict& tree) {
    // On a mismatch the snippet prints both values for the test log and exits with status 1, which
    // Python() reports as false.
    return "got = plistlib.load(open(os.path.join(d, '" + name + "'), 'rb'))\n" +
           "want = " + PythonDict(tree) + "\n" +
           "if got != want:\n    print('got', got)\n    print('want', want)\n    sys.exit(1)\n";
  }

  std::string dir_;
};

TEST_F(PlistInteropTest, ReadsPlistlibDocuments) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  auto tree = ForeignTree();
  // plistlib writes the tree as XML; our reader then parses that file, and SameTree compares the
  // result with the source tree.
  ASSERT_TRUE(Python("plistlib.dump(" + PythonDict(*tree) +
                     ", open(os.path.join(d, 'in.xml'), 'wb'), fmt=plistlib.FMT_XML)\n"));
  auto read = Read(ReadFile("in.xml"));
  EXPECT_TRUE(SameTree(*tree, *read)) << ReadFile("in.xml");
}

TEST_F(PlistInteropTest, ReadsPlistutilDocuments) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  MUXBRIDGE_REQUIRE_TOOL("plistutil");
  auto tree = ForeignTree();
  ASSERT_TRUE(Python("plistlib.dump(" + PythonDict(*tree) +
                     ", open(os.path.join(d, 'in.bin'), 'wb'), fmt=plistlib.FMT_BINARY)\n"));
  // plistlib writes binary and plistutil converts it to XML, so the reader faces plistutil's XML
  // layout rather than plistlib's.
  ASSERT_TRUE(Plistutil("in.bin", "in.xml", "xml"));
  auto read = Read(ReadFile("in.xml"));
  EXPECT_TRUE(SameTree(*tree, *read)) << ReadFile("in.xml");
}

TEST_F(PlistInteropTest, PlistlibReadsOurDocuments) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  auto tree = OwnTree();
  // Our writer's document goes to plistlib unchanged, and LoadsAs compares the loaded value
  // against the same tree.
  WriteFile("ours.xml", ::muxbridge::testing::WriteToString(*tree));
  EXPECT_TRUE(Python(LoadsAs("ours.xml", *tree)));
}

TEST_F(PlistInteropTest, PlistutilReadsOurDocuments) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  MUXBRIDGE_REQUIRE_TOOL("plistutil");
  auto tree = OwnTree();
  WriteFile("ours.xml", ::muxbridge::testing::WriteToString(*tree));
  // plistutil must parse our XML to produce the binary file, and plistlib then confirms the
  // converted file still holds the tree.
  ASSERT_TRUE(Plistutil("ours.xml", "ours.bin", "bin"));
  EXPECT_TRUE(Python(LoadsAs("ours.bin", *tree)));
}

}  // namespace
}  // namespace muxbridge
