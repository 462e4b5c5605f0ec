// Names in the user list: the encoding both programs share, and the names
// taken from certificates that may hold anything.
#include "protocol/user_names.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "protocol/cert_names.h"
#include "protocol/tls_ptr.h"

namespace orvex {
namespace {

TEST(UserNamesTest, NamesTravelInPacketsThatAReaderOfIdsSkips) {
  std::vector<std::pair<int32_t, std::string>> names;
  for (int32_t id = 1; id <= 98; ++id) names.emplace_back(id, std::string(70, 'a' + id % 26));
  names.emplace_back(99, "");
  const auto packets = namePackets(names, 4242, 7);
  // 98 entries of 5 + 64 bytes (the long-name form) do not fit one payload.
  ASSERT_GT(packets.size(), 1u);
  std::map<int32_t, std::string> got;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const Packet& p = packets[i];
    EXPECT_EQ(p.type, USER_LIST);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.more, i + 1 < packets.size() ? 1 : 0);
    EXPECT_EQ(getSrc(p), 4242);
    EXPECT_EQ(getDest(p), 7);
    EXPECT_EQ(loadBe32(p.payload), 0);
    EXPECT_TRUE(readNamePacket(p, got));
  }
  ASSERT_EQ(got.size(), 99u);
  EXPECT_EQ(got[5], listedForm(std::string(70, 'f')));
  EXPECT_TRUE(isLongNameForm(got[5]));
  EXPECT_EQ(got[99], "");
}

TEST(UserNamesTest, NoNamesIsOneEmptyPacketAndOtherPacketsAreNotNamePackets) {
  const auto packets = namePackets({}, 1, 2);
  ASSERT_EQ(packets.size(), 1u);
  std::map<int32_t, std::string> got;
  EXPECT_TRUE(readNamePacket(packets[0], got));
  EXPECT_TRUE(got.empty());

  Packet ids = makePacket(USER_LIST, 0, 0);
  storeBe32(ids.payload, 5);
  EXPECT_FALSE(readNamePacket(ids, got));
  Packet request = makePacket(USER_LIST, 0, 0);
  EXPECT_FALSE(asksForNames(request));
  markNamesRequest(request);
  EXPECT_TRUE(asksForNames(request));
}

TEST(UserNamesTest, ANameLongerThanAllowedIsNotTakenAndTheNextEntryStillRead) {
  Packet p = namePackets({}, 1, 2)[0];
  storeBe32(p.payload + 12, 4);
  p.payload[16] = 100;
  std::memset(p.payload + 17, 'n', 100);
  storeBe32(p.payload + 117, 5);
  p.payload[121] = 3;
  std::memcpy(p.payload + 122, "eve", 3);
  std::map<int32_t, std::string> got;
  ASSERT_TRUE(readNamePacket(p, got));
  // Cut, it could pass for another name: the id is left without one.
  EXPECT_EQ(got.count(4), 0u);
  EXPECT_EQ(got[5], "eve");
}

TEST(UserNamesTest, AHostileLengthNeverReadsPastThePayload) {
  // Entries packed to the end of the payload, the last claiming more bytes
  // than are left: the entries before it are read, it is not.
  Packet q = namePackets({}, 1, 2)[0];
  std::size_t w = 12;
  int32_t id = 1;
  // The extra 5 keeps room for one more entry header, so the last entry's id and length lie inside
  // the payload and only its name overruns.
  while (w + 5 + 64 + 5 <= kPayloadSize) {
    storeBe32(q.payload + w, id++);
    q.payload[w + 4] = 64;
    w += 5 + 64;
  }
  storeBe32(q.payload + w, 1000);
  // The loop stopped with fewer than 69 bytes after this header, so 255 cannot fit.
  q.payload[w + 4] = 255;
  std::map<int32_t, std::string> got;
  EXPECT_TRUE(readNamePacket(q, got));
  EXPECT_EQ(got.size(), static_cast<std::size_t>(id - 1));
  EXPECT_EQ(got.count(1000), 0u);
}

X509Ptr certWithCommonName(const std::string& cn) {
  X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A raw UTF8String, past the length limit that the string table would apply.
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  return cert;
}

TEST(CertNamesTest, NamesAreTakenWholeAndListedInAFormThatMatchesOnlyThemselves) {
  struct Row {
    const char* name;
    std::string cn;
    bool longForm;
  };
  const std::string longest(kMaxNameBytes, 'x');
  std::string utf8Long;
  for (int i = 0; i < 40; ++i) utf8Long += "\xc3\xbc";  // 80 bytes
  const Row rows[] = {
      {"plain", "bob", false},
      {"UTF-8", "Zo\xc3\xa9", false},
      {"exactly the limit", longest, false},
      {"one byte over", longest + "y", true},
      {"long UTF-8", utf8Long, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const X509Ptr cert = certWithCommonName(row.cn);
    const std::string cn = commonName(cert.get(), kMaxCertNameBytes);
    EXPECT_EQ(cn, row.cn);
    const std::string listed = listedForm(cn);
    EXPECT_LE(listed.size(), kMaxNameBytes);
    EXPECT_EQ(isLongNameForm(listed), row.longForm);
    EXPECT_EQ(listed == cn, !row.longForm);
    EXPECT_TRUE(listedNameMatches(listed, cn));
    // The prefix never ends inside a character, so the list shows no
    // broken byte.
    EXPECT_EQ(foreignText(listed).find("\\x"), std::string::npos);
  }
  // A long name that shares the prefix but not the rest does not match, nor
  // does a short name that happens to be the listed text of a long one.
  const std::string a = longest + "a";
  const std::string b = longest + "b";
  EXPECT_FALSE(listedNameMatches(listedForm(a), b));
  EXPECT_FALSE(listedNameMatches(listedForm(a), listedForm(a)));
  EXPECT_FALSE(listedNameMatches("bob", "bob "));
  EXPECT_FALSE(listedNameMatches("", "bob"));
  EXPECT_EQ(commonName(nullptr, kMaxNameBytes), "");
  X509Ptr none(X509_new());
  EXPECT_EQ(commonName(none.get(), kMaxNameBytes), "");
}

TEST(CallerNameTest, TheCallersNameTravelsBesideTheOffersAndIsReadOnlyWithItsMarker) {
  Packet p = makePacket(CALL_REQUEST, 0, 0);
  std::string listed;
  EXPECT_FALSE(readCallerName(p, listed));
  putCallerName(p, "alice");
  ASSERT_TRUE(readCallerName(p, listed));
  EXPECT_EQ(listed, "alice");
  // Nothing of the offers' area (bytes 0..63) is touched.
  for (std::size_t i = 0; i < kCallerNameOffset; ++i) EXPECT_EQ(p.payload[i], 0u) << i;
  const std::string longName(200, 'n');
  putCallerName(p, longName);
  ASSERT_TRUE(readCallerName(p, listed));
  EXPECT_TRUE(listedNameMatches(listed, longName));
  clearCallerName(p);
  EXPECT_FALSE(readCallerName(p, listed));
  // A length past what a name may have is no name.
  putCallerName(p, "x");
  p.payload[kCallerNameOffset + sizeof kNamesMarker] = static_cast<uint8_t>(kMaxNameBytes + 1);
  EXPECT_FALSE(readCallerName(p, listed));
}

}  // namespace
}  // namespace orvex
