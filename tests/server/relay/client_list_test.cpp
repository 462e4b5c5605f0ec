/*
 * Checks the registry of clients: how ids are given, refused at 99 and reused, and what is kept
 * for an id, namely its connection, its certificate and its activity. Registration takes two
 * steps, getNewID to choose an id and add to take it, and the fixture's addClients runs both as a
 * caller would. Time comes from a fake clock in a global that the tests move forward, so the
 * activity window can be tested to the second. Client lists come back as raw bytes and are decoded
 * into ids before they are compared.
 */
#include "server/relay/client_list.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/testlib/fake_record_writer.h"
#include "tests/testlib/pki.h"

namespace orvex {
namespace {

using testing::FakeRecordWriter;

int64_t gNow = 1000000;
int64_t fakeNow() { return gNow; }

// Each id is four bytes with the highest first, so 0 0 0 3 decodes to 3. len counts bytes and has
// to be a multiple of four, or the last step would read past the list.
std::vector<int32_t> idsOf(const uint8_t* list, int32_t len) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < len; i += 4) {
    ids.push_back((list[i] << 24) | (list[i + 1] << 16) | (list[i + 2] << 8) | list[i + 3]);
  }
  return ids;
}

class ClientListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests move the clock forward, and the global would carry that into the next test.
    gNow = 1000000;
    clients.setTimeSource(&fakeNow);
  }
  // addClients: n registrations the way the servlet makes them (key = id).
  void addClients(int n, std::shared_ptr<RecordWriter> conn = nullptr) {
    for (int i = 0; i < n; ++i) {
      std::string trace;
      // Asking for an id does not reserve it: until add takes it, the next call gives the same
      // one. The key passed to add must therefore be the id just asked for.
      const int64_t id = clients.getNewID();
      ASSERT_EQ(clients.add(id, nullptr, conn ? conn : std::make_shared<FakeRecordWriter>(), trace), id);
    }
  }
  std::vector<int32_t> listFor(int32_t requester, std::string* traceOut = nullptr) {
    int32_t len = -1;
    std::string trace;
    auto list = clients.getClientList(requester, len, trace);
    if (traceOut != nullptr) *traceOut = trace;
    // One zero byte follows the list and is not counted in len. It is read for an empty list too,
    // so the buffer must exist even when len is 0.
    EXPECT_EQ(list[static_cast<std::size_t>(len)], 0);
    return idsOf(list.get(), len);
  }

  ClientList clients;
};

TEST_F(ClientListTest, EmptyRegistry) {
  EXPECT_EQ(clients.getNewID(), 1);
  EXPECT_EQ(clients.getClientID(0), 0);
  EXPECT_EQ(clients.getClientID(1), 0);
  EXPECT_EQ(clients.getClientStream(1), nullptr);
  EXPECT_EQ(clients.getClientCertificate(0), nullptr);
  std::string trace;
  EXPECT_TRUE(listFor(0, &trace).empty());
  EXPECT_EQ(trace, "len = 0, list: \nClient List: \n");
}

// A full registry shows itself in two steps: getNewID gives 100, one past the last id, and add
// then returns 0 and leaves the trace untouched. The refused attempt uses nothing up, so the next
// getNewID gives 100 again.
TEST_F(ClientListTest, IdsRunFromOneTo99ThenAddRefuses) {
  std::string trace;
  EXPECT_EQ(clients.add(1, nullptr, nullptr, trace), 1);
  EXPECT_EQ(trace, "Added Client 1\n");
  addClients(98);
  EXPECT_EQ(clients.getNewID(), 100);
  trace.clear();
  EXPECT_EQ(clients.add(100, nullptr, nullptr, trace), 0);
  EXPECT_EQ(trace, "");
  EXPECT_EQ(clients.getNewID(), 100);
  EXPECT_EQ(clients.getClientID(99), 99);
  EXPECT_EQ(clients.getClientID(100), 0);
  EXPECT_EQ(clients.getClientStream(100), nullptr);
}

// Ids freed by clients that have gone come back, in increasing order from
// the last id given, wrapping after 99: a freed id is given again as late as
// possible, and never while someone holds it.
TEST_F(ClientListTest, FreedIdsComeBackAsLateAsPossible) {
  std::vector<std::shared_ptr<FakeRecordWriter>> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(std::make_shared<FakeRecordWriter>());
    addClients(1, conns.back());
  }
  EXPECT_EQ(clients.removeConnection(conns[1].get()), std::vector<int32_t>{2});
  EXPECT_EQ(clients.removeConnection(conns[3].get()), std::vector<int32_t>{4});
  EXPECT_EQ(clients.getClientID(2), 0);
  EXPECT_EQ(clients.getClientStream(2), nullptr);
  // 2 and 4 are free by now, but the search goes on from 5, the last id given, so 6 comes first.
  EXPECT_EQ(clients.getNewID(), 6);
  addClients(94);  // 6 .. 99
  // Wrapped: the lowest free id after 99.
  EXPECT_EQ(clients.getNewID(), 2);
  addClients(1);
  EXPECT_EQ(clients.getNewID(), 4);
  addClients(1);
  // All 99 taken at once: the next registration is refused.
  std::string trace;
  // 1, 3 and 5 were kept, 6 to 99 are 94 more, and 2 and 4 were given again: 99 ids in all.
  EXPECT_EQ(clients.add(clients.getNewID(), nullptr, nullptr, trace), 0);
  // Gone clients are no longer listed; the new holders of 2 and 4 are.
  for (int32_t id = 1; id <= 99; ++id) clients.setActive(id);
  // No client has id 0, so this request leaves nobody out of the list.
  const auto listed = listFor(0);
  EXPECT_EQ(listed.size(), 99u);
}

TEST_F(ClientListTest, OneConnectionWithTwoRegistrationsFreesBoth) {
  auto conn = std::make_shared<FakeRecordWriter>();
  addClients(1);
  addClients(2, conn);
  EXPECT_EQ(clients.removeConnection(conn.get()), (std::vector<int32_t>{2, 3}));
  // A second removal finds nothing and returns an empty list, so ending the same connection twice
  // frees no id that belongs to someone else.
  EXPECT_TRUE(clients.removeConnection(conn.get()).empty());
  clients.setActive(1);
  EXPECT_TRUE(listFor(1).empty());
  EXPECT_EQ(clients.getClientID(1), 1);
}

TEST_F(ClientListTest, ListExcludesRequesterInIncreasingOrderWithTrace) {
  addClients(4);
  for (int id = 1; id <= 4; ++id) clients.setActive(id);
  std::string trace;
  EXPECT_EQ(listFor(2, &trace), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(trace, "len = 12, list: \nClient List: 0 0 0 1 0 0 0 3 0 0 0 4 \n");
}

TEST_F(ClientListTest, ActivityWindow) {
  struct Row {
    const char* name;
    int64_t ageAtList;  // seconds between registration and the list request
    bool listed;
  };
  const Row rows[] = {
      {"just registered", 0, true},
      {"9999 seconds ago counts", 9999, true},
      {"10000 seconds ago does not", 10000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own registry, because both registrations must carry the starting time
    // before the clock is moved by the row's age.
    ClientList fresh;
    fresh.setTimeSource(&fakeNow);
    gNow = 1000000;
    std::string trace;
    ASSERT_EQ(fresh.add(1, nullptr, nullptr, trace), 1);
    ASSERT_EQ(fresh.add(2, nullptr, nullptr, trace), 2);
    gNow += row.ageAtList;
    int32_t len = 0;
    auto list = fresh.getClientList(1, len, trace);
    EXPECT_EQ(idsOf(list.get(), len) == std::vector<int32_t>{2}, row.listed);
  }
}

TEST_F(ClientListTest, StaleClientIsListedAfterItsNextRequestAndStaysListed) {
  addClients(2);
  gNow += 10000;
  EXPECT_TRUE(listFor(1).empty());
  clients.setActive(2);
  EXPECT_EQ(listFor(1), std::vector<int32_t>{2});
  gNow += 50000;  // active is final
  EXPECT_EQ(listFor(1), std::vector<int32_t>{2});
}

TEST_F(ClientListTest, SetActiveIgnoresUnregisteredIds) {
  addClients(1);
  gNow += 20000;
  // Client 1 is past the window by now, so the list would show it if one of these ids, 0, an
  // unused one, a negative one or 100, had marked the wrong entry.
  for (int64_t id : {int64_t{0}, int64_t{2}, int64_t{-1}, int64_t{100}}) clients.setActive(id);
  EXPECT_TRUE(listFor(0).empty());
}

TEST_F(ClientListTest, ClearClientStreamForgetsEveryEntryOfThatConnection) {
  auto shared = std::make_shared<FakeRecordWriter>();
  auto other = std::make_shared<FakeRecordWriter>();
  addClients(2, shared);  // one connection registered twice
  addClients(1, other);
  // Unlike removeConnection, this drops the stream alone: the ids stay taken and are not given to
  // someone else.
  clients.clearClientStream(shared.get());
  EXPECT_EQ(clients.getClientStream(1), nullptr);
  EXPECT_EQ(clients.getClientStream(2), nullptr);
  EXPECT_EQ(clients.getClientStream(3), other);
  EXPECT_EQ(clients.getClientID(1), 1);  // the registration stays
}

TEST_F(ClientListTest, CertificatesAreReferencedPerEntryAndPublicKeyReported) {
  const std::string dir = testing::Pki::shared().client("reg-cert");
  std::FILE* f = std::fopen((dir + "/client.crt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  ASSERT_TRUE(cert);
  std::string trace;
  ASSERT_EQ(clients.add(1, cert.get(), nullptr, trace), 1);
  ASSERT_EQ(clients.add(2, cert.get(), nullptr, trace), 2);
  cert.reset();  // the registry's own references keep it
  ASSERT_NE(clients.getClientCertificate(1), nullptr);
  EXPECT_EQ(clients.getClientCertificate(1), clients.getClientCertificate(2));
  ::testing::internal::CaptureStdout();
  EvpPkeyPtr key = clients.getClientPublicKey(1);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "256 bit non-RSA/DSA Key\n\n");
  EXPECT_TRUE(key);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(clients.getClientPublicKey(7));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not find 7 clientCertificate\n");
}

// Each call parses the file into a new X509 object, so two reads of one path give equal
// certificates at different addresses. A missing file gives null, which the callers assert
// against.
X509Ptr readCertificate(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// What the registration step asks before it adds: whether a connection
// holds an id already, and how many hold one with a certificate. The same
// certificate read twice (two connections) counts as one; two certificates
// with one name count apart.
TEST_F(ClientListTest, ConnectionsAndCertificatesOfRegistrations) {
  auto& pki = testing::Pki::shared();
  const std::string path = pki.client("reg-count") + "/client.crt";
  X509Ptr first = readCertificate(path);
  X509Ptr again = readCertificate(path);
  X509Ptr namesake = readCertificate(pki.client("reg-count-twin", "--cn reg-count") + "/client.crt");
  ASSERT_TRUE(first && again && namesake);
  ASSERT_NE(first.get(), again.get());
  auto a = std::make_shared<FakeRecordWriter>();
  auto b = std::make_shared<FakeRecordWriter>();
  auto c = std::make_shared<FakeRecordWriter>();
  EXPECT_EQ(clients.idOnConnection(a.get()), 0);
  EXPECT_EQ(clients.idOnConnection(nullptr), 0);
  EXPECT_EQ(clients.countWithCertificate(first.get()), 0);
  EXPECT_EQ(clients.countWithCertificate(nullptr), 0);
  std::string trace;
  ASSERT_EQ(clients.add(1, first.get(), a, trace), 1);
  ASSERT_EQ(clients.add(2, again.get(), b, trace), 2);
  ASSERT_EQ(clients.add(3, namesake.get(), c, trace), 3);
  EXPECT_EQ(clients.getClientName(1), clients.getClientName(3));
  EXPECT_EQ(clients.idOnConnection(a.get()), 1);
  EXPECT_EQ(clients.idOnConnection(b.get()), 2);
  // first and again are different objects, so a count of 2 shows that certificates are compared by
  // content and not by pointer.
  EXPECT_EQ(clients.countWithCertificate(first.get()), 2);
  EXPECT_EQ(clients.countWithCertificate(namesake.get()), 1);
  EXPECT_EQ(clients.removeConnection(a.get()), std::vector<int32_t>{1});
  EXPECT_EQ(clients.idOnConnection(a.get()), 0);
  EXPECT_EQ(clients.countWithCertificate(again.get()), 1);
}

// A name is taken whole, however long, and kept as the certificate has it.
TEST_F(ClientListTest, NamesAreKeptWhole) {
  // 50 characters fit the 64-character limit X.509 sets for a common name, while their 100 bytes
  // would show a cut at 64 bytes.
  std::string cn;
  for (int i = 0; i < 50; ++i) cn += "\xc3\xa9";  // 100 bytes
  X509Ptr cert =
      readCertificate(testing::Pki::shared().client("reg-long", "--cn " + testing::shellWord(cn)) + "/client.crt");
  ASSERT_TRUE(cert);
  std::string trace;
  ASSERT_EQ(clients.add(1, cert.get(), nullptr, trace), 1);
  EXPECT_EQ(clients.getClientName(1), cn);
}

}  // namespace
}  // namespace orvex
