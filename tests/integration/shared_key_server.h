// SharedKeyServer: a fixture with a real server, and this test process
// holding the deployment's shared keystream key, as a peer of an older
// version (the test's own TLS clients) needs it to encrypt and decrypt.
#pragma once

#include <gtest/gtest.h>

#include "client/keystream/shared_key.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {

template <class Base = ::testing::Test>
class SharedKeyServer : public Base {
 protected:
  void SetUp() override {
    ASSERT_TRUE(installSharedKey(Pki::shared().sharedKey().c_str()));
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
  }
  void TearDown() override { clearSharedKey(); }

  ServerProcess srv;
};

}  // namespace orvex::testing
