// Certificate names as the log shows them: whatever a subject holds, one
// line of printable text whose attributes are the name's own.
#include "server/tls/cert_facts.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvex {
namespace {

struct NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameDeleter>;

// nameOf: a name with the entries given, each (short name, UTF-8 value) or
// (dotted OID, value).
NamePtr nameOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  NamePtr name(X509_NAME_new());
  for (const auto& [field, value] : entries) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8, bytes, static_cast<int>(value.size()), -1,
                                   0) != 1) {
      return nullptr;
    }
  }
  return name;
}

TEST(CertFactsTest, NameTextIsGatedAndKeepsItsAttributes) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;
  };
  const Row rows[] = {
      {"plain", {{"CN", "alice"}}, "/CN=alice"},
      {"several", {{"C", "DE"}, {"O", "Example"}, {"CN", "bob"}}, "/C=DE/O=Example/CN=bob"},
      {"UTF-8 stays", {{"CN", "Zo\xc3\xab"}}, "/CN=Zo\xc3\xab"},
      {"terminal controls", {{"CN", "x\x1b]2;OWNED\x07\r\nSerial: 00"}}, "/CN=x\\x1b]2;OWNED\\x07\\r\\nSerial: 00"},
      {"a slash cannot add an attribute", {{"CN", "eve/CN=admin"}}, "/CN=eve\\x2fCN=admin"},
      {"a backslash cannot forge an escape", {{"CN", "a\\x41"}}, "/CN=a\\\\x41"},
      {"a bidi override",
       {{"CN",
         "abc\xe2\x80\xae"
         "def"}},
       "/CN=abc\\u{202e}def"},
      {"an attribute without a short name", {{"1.2.3.4", "v"}}, "/1.2.3.4=v"},
      {"no entries", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const NamePtr name = nameOf(row.entries);
    ASSERT_TRUE(name);
    EXPECT_EQ(nameText(name.get()), row.text);
  }
  EXPECT_EQ(nameText(nullptr), "");
}

}  // namespace
}  // namespace orvex
