// When the operator hears that a CRL runs out: from seven days before its
// nextUpdate, then once a day, also after it has expired.
#include "server/tls/revocation.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(CrlNoticeTest, WarnsFromSevenDaysAheadThenDaily) {
  constexpr int64_t kDay = 86400;
  CrlFacts crl;
  crl.issuer = "/CN=Test CA";
  crl.nextUpdate = 100 * kDay;
  struct Row {
    const char* name;
    int64_t now;
    int64_t lastWarned;
    bool due;
    bool expired;
    const char* text;
  };
  const Row rows[] = {
      {"eight days ahead", 92 * kDay, 0, false, false, ""},
      {"just inside seven days", 93 * kDay, 0, true, false, "expires on 1970-04-11 00:00:00 UTC (in 7 days)"},
      {"warned an hour ago", 95 * kDay, 95 * kDay - 3600, false, false, ""},
      {"warned a day ago", 96 * kDay, 95 * kDay, true, false, "(in 4 days)"},
      {"last hours", 100 * kDay - 60, 98 * kDay, true, false, "(in less than a day)"},
      {"expired", 100 * kDay, 99 * kDay, true, true, "expired on 1970-04-11 00:00:00 UTC"},
      {"expired, warned today", 103 * kDay, 103 * kDay - 60, false, true, ""},
      {"expired three days ago", 103 * kDay, 102 * kDay, true, true, "(3 days ago): every client"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CrlNotice n = crlNotice(crl, row.now, row.lastWarned);
    EXPECT_EQ(n.due, row.due);
    if (!row.due) continue;
    EXPECT_EQ(n.expired, row.expired);
    EXPECT_NE(n.text.find(row.text), std::string::npos) << n.text;
    EXPECT_NE(n.text.find("orvex-pki crl"), std::string::npos) << n.text;
    EXPECT_EQ(n.text.back(), '\n');
  }
  CrlFacts none;  // a CRL without nextUpdate never expires
  EXPECT_FALSE(crlNotice(none, 1000 * kDay, 0).due);
}

}  // namespace
}  // namespace orvex
