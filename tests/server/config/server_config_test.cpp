// The settings of the registry's size and of the cluster as readServerConfig
// takes them from the environment: their defaults, their ranges and forms,
// the NAME_FILE form, and refusals that name the setting but never quote
// the value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/config/cluster_names.h"
#include "server/config/server_config.h"
#include "tests/testlib/temp_dir.h"

namespace orvex {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// kTouched: every variable a row may set, cleared around each row so that
// the test's own environment cannot leak in.
const char* const kTouched[] = {
    "ORVEX_MAX_CLIENTS",       "ORVEX_MAX_PER_CERTIFICATE", "ORVEX_CLUSTER_URL",     "ORVEX_NODE_NAME",
    "ORVEX_CLUSTER_CERT_FILE", "ORVEX_CLUSTER_KEY_FILE",    "ORVEX_CLUSTER_CA_FILE", "ORVEX_WORKING_DIRECTORY",
    "ORVEX_SERVER_CERT_FILE",  "ORVEX_SERVER_KEY_FILE",     "ORVEX_CLIENT_CA_FILE",
};

// EnvScope: the row's variables set, every touched one (and its _FILE)
// unset before and after, whatever the assertions do.
class EnvScope {
 public:
  // The old values go first, so a variable the row leaves out is really unset. A row may set only
  // names from kTouched or their _FILE forms; another name would not be cleared by the destructor
  // and would reach the next row.
  explicit EnvScope(const Env& env) {
    clear();
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvScope() { clear(); }
  // A copy's destructor would clear the variables while the first scope still needs them.
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  // Names that already end in _FILE are settings of their own here; for them the second unsetenv
  // names a variable such as ORVEX_CLUSTER_KEY_FILE_FILE, and unsetting one that does not exist
  // does nothing.
  static void clear() {
    for (const char* name : kTouched) {
      unsetenv(name);
      unsetenv((std::string(name) + "_FILE").c_str());
    }
  }
};

// The expected name depends on the machine that runs the test, so it is asked for at run time
// instead of being written into the rows.
std::string hostDefault() { return hostNodeName(); }

// With nothing set there are no cluster URLs, which is what makes clustered() false. The CA path
// comes out as server.crt, the same file as the certificate, because neither a cluster CA nor a
// client CA was named.
TEST(ServerConfigClusterSettings, DefaultsKeepOneNodeOfNinetyNine) {
  EnvScope scope({});
  ServerConfig cfg;
  std::string error;
  ASSERT_TRUE(readServerConfig(cfg, error)) << error;
  EXPECT_EQ(cfg.maxClients, 99);
  EXPECT_FALSE(cfg.clustered());
  EXPECT_EQ(cfg.nodeName, hostDefault());
  EXPECT_EQ(cfg.clusterCertPath(), "server.crt");
  EXPECT_EQ(cfg.clusterKeyPath(), "serverkey.pem");
  EXPECT_EQ(cfg.clusterCaPath(), "server.crt");
}

TEST(ServerConfigClusterSettings, EachValueTakenOrRefused) {
  testing::TempDir dir("orvex-config");
  const std::string clientsFile = dir.file("clients");
  const std::string urlFile = dir.file("url");
  // Both files end in a newline that must not become part of the value: "1000\n" has to parse as
  // 1000. The blank after the comma in the URL list is inside the value and is expected back
  // unchanged.
  ASSERT_TRUE(testing::writeFile(clientsFile, "1000\n"));
  ASSERT_TRUE(testing::writeFile(urlFile, "tls://nats-a:4222, tls://nats-b\n"));
  struct Row {
    const char* name;
    Env env;
    // This is nullopt in the refused rows; a row that is expected to be taken must give a number,
    // because it is dereferenced without a check.
    std::optional<int> maxClients;  // expected when taken
    const char* urls;               // expected clusterUrls when taken (nullptr: not checked)
    const char* node;               // expected nodeName (nullptr: the host's)
    const char* error;              // empty: taken
  };
  // The expected messages are fragments looked for inside the error, so one text can serve many
  // rows while the item number or other words around it vary.
  const char* kClientsRange = "ORVEX_MAX_CLIENTS must be a whole number from 1 to 100000";
  const char* kUrlForm = "must be nats://host[:port] or tls://host[:port], the port from 1 to 65535";
  const char* kNodeForm = "ORVEX_NODE_NAME must be 1 to 64 letters, digits, '-' or '_'";
  // 64 bytes is the longest name taken, and the row that appends one more "n" makes 65. The string
  // is declared before the rows because one of them keeps its c_str() pointer.
  const std::string longName(64, 'n');
  const Row rows[] = {
      {"one client", {{"ORVEX_MAX_CLIENTS", "1"}}, 1, "", nullptr, ""},
      {"a thousand", {{"ORVEX_MAX_CLIENTS", "1000"}}, 1000, "", nullptr, ""},
      {"the most", {{"ORVEX_MAX_CLIENTS", "100000"}}, 100000, "", nullptr, ""},
      {"clients from a file", {{"ORVEX_MAX_CLIENTS_FILE", clientsFile}}, 1000, "", nullptr, ""},
      {"empty clients", {{"ORVEX_MAX_CLIENTS", ""}}, 99, "", nullptr, ""},
      {"no clients", {{"ORVEX_MAX_CLIENTS", "0"}}, std::nullopt, nullptr, nullptr, kClientsRange},
      {"too many clients", {{"ORVEX_MAX_CLIENTS", "100001"}}, std::nullopt, nullptr, nullptr, kClientsRange},
      {"clients not a number", {{"ORVEX_MAX_CLIENTS", "1e3"}}, std::nullopt, nullptr, nullptr, kClientsRange},
      {"clients file missing",
       {{"ORVEX_MAX_CLIENTS_FILE", dir.file("none")}},
       std::nullopt,
       nullptr,
       nullptr,
       "ORVEX_MAX_CLIENTS_FILE cannot be read"},
      {"per certificate up to the registry",
       {{"ORVEX_MAX_CLIENTS", "300"}, {"ORVEX_MAX_PER_CERTIFICATE", "300"}},
       300,
       "",
       nullptr,
       ""},
      {"per certificate beyond the registry",
       {{"ORVEX_MAX_CLIENTS", "300"}, {"ORVEX_MAX_PER_CERTIFICATE", "301"}},
       std::nullopt,
       nullptr,
       nullptr,
       "ORVEX_MAX_PER_CERTIFICATE must be a whole number from 1 to 300"},
      {"one nats server", {{"ORVEX_CLUSTER_URL", "nats://127.0.0.1:4222"}}, 99, "nats://127.0.0.1:4222", nullptr, ""},
      {"servers without ports",
       {{"ORVEX_CLUSTER_URL", "nats://a,tls://b.example"}},
       99,
       "nats://a,tls://b.example",
       nullptr,
       ""},
      {"an IPv6 server", {{"ORVEX_CLUSTER_URL", "tls://[::1]:4222"}}, 99, "tls://[::1]:4222", nullptr, ""},
      {"urls from a file", {{"ORVEX_CLUSTER_URL_FILE", urlFile}}, 99, "tls://nats-a:4222, tls://nats-b", nullptr, ""},
      {"blank urls: one node", {{"ORVEX_CLUSTER_URL", "  "}}, 99, "", nullptr, ""},
      {"another scheme", {{"ORVEX_CLUSTER_URL", "http://a:80"}}, std::nullopt, nullptr, nullptr, kUrlForm},
      {"no host", {{"ORVEX_CLUSTER_URL", "nats://:4222"}}, std::nullopt, nullptr, nullptr, kUrlForm},
      {"port zero", {{"ORVEX_CLUSTER_URL", "nats://a:0"}}, std::nullopt, nullptr, nullptr, kUrlForm},
      {"port too big", {{"ORVEX_CLUSTER_URL", "nats://a:65536"}}, std::nullopt, nullptr, nullptr, kUrlForm},
      {"empty port", {{"ORVEX_CLUSTER_URL", "nats://a:"}}, std::nullopt, nullptr, nullptr, kUrlForm},
      {"a path", {{"ORVEX_CLUSTER_URL", "nats://a:4222/x"}}, std::nullopt, nullptr, nullptr, kUrlForm},
      {"open bracket", {{"ORVEX_CLUSTER_URL", "tls://[::1:4222"}}, std::nullopt, nullptr, nullptr, kUrlForm},
      {"the second item bad",
       {{"ORVEX_CLUSTER_URL", "nats://a,nats://user:hunter2@b"}},
       std::nullopt,
       nullptr,
       nullptr,
       "ORVEX_CLUSTER_URL item 2 must be"},
      {"an empty item",
       {{"ORVEX_CLUSTER_URL", "nats://a,,nats://b"}},
       std::nullopt,
       nullptr,
       nullptr,
       "ORVEX_CLUSTER_URL item 2 is empty"},
      {"a trailing comma",
       {{"ORVEX_CLUSTER_URL", "nats://a,"}},
       std::nullopt,
       nullptr,
       nullptr,
       "ORVEX_CLUSTER_URL item 2 is empty"},
      {"a node name", {{"ORVEX_NODE_NAME", "node-1_a"}}, 99, "", "node-1_a", ""},
      {"the longest node name", {{"ORVEX_NODE_NAME", longName}}, 99, "", longName.c_str(), ""},
      {"a node name too long", {{"ORVEX_NODE_NAME", longName + "n"}}, std::nullopt, nullptr, nullptr, kNodeForm},
      {"a dot in the node name", {{"ORVEX_NODE_NAME", "a.b"}}, std::nullopt, nullptr, nullptr, kNodeForm},
      {"a space in the node name", {{"ORVEX_NODE_NAME", "a b"}}, std::nullopt, nullptr, nullptr, kNodeForm},
      {"a bad node name without a cluster too", {{"ORVEX_NODE_NAME", "x>"}}, std::nullopt, nullptr, nullptr, kNodeForm},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new scope for each row is destroyed at the end of its pass, also when the pass ends
    // through continue or a failed ASSERT, so no row sees the settings of the one before.
    EnvScope scope(row.env);
    ServerConfig cfg;
    std::string error;
    const bool ok = readServerConfig(cfg, error);
    if (*row.error != '\0') {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
      // The password "hunter2" stands in the row whose second URL is bad. The message may name the
      // setting and the item number, but the value itself must not appear in it.
      EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(cfg.maxClients, *row.maxClients);
    if (row.urls != nullptr) {
      EXPECT_EQ(cfg.clusterUrls, row.urls);
      // Clustering follows from the URL list alone. The blank row shows the edge: "  " is reduced
      // to an empty list, which means a single node and no error.
      EXPECT_EQ(cfg.clustered(), *row.urls != '\0');
    }
    EXPECT_EQ(cfg.nodeName, row.node != nullptr ? std::string(row.node) : hostDefault());
  }
}

TEST(ServerConfigClusterSettings, ClusterFilesDefaultToTheServersAndFollowTheWorkingDirectory) {
  struct Row {
    const char* name;
    Env env;
    const char* cert;
    const char* key;
    const char* ca;
  };
  // The CA rows fix an order of choice: the cluster's own CA file wins over the client CA, the
  // client CA wins over the server's certificate, and the certificate is the last resort.
  const Row rows[] = {
      {"all defaults", {}, "server.crt", "serverkey.pem", "server.crt"},
      {"the server's own files moved",
       {{"ORVEX_SERVER_CERT_FILE", "/etc/s.crt"}, {"ORVEX_SERVER_KEY_FILE", "/etc/s.key"}},
       "/etc/s.crt",
       "/etc/s.key",
       "/etc/s.crt"},
      {"the CA follows the client CA",
       {{"ORVEX_CLIENT_CA_FILE", "/etc/clients.crt"}},
       "server.crt",
       "serverkey.pem",
       "/etc/clients.crt"},
      {"files of its own",
       {{"ORVEX_CLUSTER_CERT_FILE", "/etc/n.crt"},
        {"ORVEX_CLUSTER_KEY_FILE", "/etc/n.key"},
        {"ORVEX_CLUSTER_CA_FILE", "/etc/nats-ca.crt"},
        {"ORVEX_CLIENT_CA_FILE", "/etc/clients.crt"}},
       "/etc/n.crt",
       "/etc/n.key",
       "/etc/nats-ca.crt"},
      {"relative names inside the working directory",
       {{"ORVEX_WORKING_DIRECTORY", "/var/lib/o"},
        {"ORVEX_CLUSTER_CERT_FILE", "n.crt"},
        {"ORVEX_CLUSTER_KEY_FILE", "keys/n.key"},
        {"ORVEX_CLUSTER_CA_FILE", "/etc/nats-ca.crt"}},
       "/var/lib/o/n.crt",
       "/var/lib/o/keys/n.key",
       "/etc/nats-ca.crt"},
      {"defaults inside the working directory",
       {{"ORVEX_WORKING_DIRECTORY", "/var/lib/o/"}},
       "/var/lib/o/server.crt",
       "/var/lib/o/serverkey.pem",
       "/var/lib/o/server.crt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvScope scope(row.env);
    ServerConfig cfg;
    std::string error;
    ASSERT_TRUE(readServerConfig(cfg, error)) << error;
    EXPECT_EQ(cfg.clusterCertPath(), row.cert);
    EXPECT_EQ(cfg.clusterKeyPath(), row.key);
    EXPECT_EQ(cfg.clusterCaPath(), row.ca);
  }
}

// The mapping works on bytes, not characters: each byte that is not a letter, a digit, '-' or '_'
// becomes '-'. The accented letter in the fourth row is two bytes in UTF-8, so one character turns
// into two dashes.
TEST(ServerConfigClusterSettings, AHostNameBecomesANodeName) {
  struct Row {
    const char* host;
    std::string node;
  };
  const Row rows[] = {
      {"db-1", "db-1"},
      {"db1.example.org", "db1-example-org"},
      {"under_score", "under_score"},
      {"h\xc3\xa9te", "h--te"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(nodeNameOf(row.host), row.node);
    // Whatever nodeNameOf makes from a host name that is not empty must pass the same check as a
    // configured name. An empty host gives an empty name, which is not valid.
    EXPECT_EQ(isNodeName(row.node), !row.node.empty());
  }
  // HOST_NAME_MAX is 64 on Linux, so the extra byte makes a 65-byte host name that has to be cut
  // to the limit.
  const std::string longHost(HOST_NAME_MAX, 'h');
  EXPECT_EQ(nodeNameOf(longHost + "x").size(), kMaxNodeNameBytes);
}

}  // namespace
}  // namespace orvex
