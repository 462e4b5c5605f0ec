// orvex_bench_report: turns the "key value" lines of one bench run into the
// table on stdout and the JSON file of the run. Keys are
// figN.<load>.<target>.<name> for the relay, set-up and memory loads,
// fig6.<name> for the cipher, fig8.<name> for the authenticated call,
// fig11.<name> for conferences, fig12.<load>.<name> for the nodes of a
// cluster, meta.<name> for the run's description. The
// exit status is 0 when every load of the run arrived intact (figure 7),
// whatever the speeds; targets that are missed are reported, not failed.
// A key may appear once per round of the run: a figure is then the median of
// its rounds, so that one disturbed round does not move the verdict, and a
// ratio the median of the rounds' own ratios (the two targets of a round
// run one right after the other, on the same machine).
//
//   orvex_bench_report METRICS_FILE JSON_OUT
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every value of every key, in the order of the rounds.
std::map<std::string, std::vector<std::string>> gValues;

std::vector<double> numbers(const std::string& key) {
  std::vector<double> out;
  const auto it = gValues.find(key);
  if (it == gValues.end()) return out;
  for (const std::string& s : it->second) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str()) out.push_back(v);
  }
  return out;
}

// median: the lower middle one for an even count; v is not empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

// num: the median of the key's rounds.
std::optional<double> num(const std::string& key) {
  std::vector<double> v = numbers(key);
  if (v.empty()) return std::nullopt;
  return median(std::move(v));
}

double sum(const std::string& key) {
  double total = 0;
  for (double v : numbers(key)) total += v;
  return total;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

std::string jsonNum(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return "null";
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", *v);
  return b;
}

std::string cell(std::optional<double> v, int decimals) {
  if (!v) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, *v);
  return b;
}

enum class Goal { kNone, kRatioAtLeast, kRatioAtMost, kServerAtMost, kServerAtLeast };

struct Row {
  int figure;
  std::string name;
  std::string unit;
  std::optional<double> server;
  std::optional<double> baseline;
  Goal goal;
  double limit;
  int decimals;
  // The median of the rounds' own ratios, where both targets have a reading
  // in every round: each round's two readings met the same machine.
  std::optional<double> pairedRatio = std::nullopt;
  // targetNote: the target as the table says it, where the limit is worked
  // out from other readings of the run (empty: from goal and limit).
  std::string targetNote = "";

  std::optional<double> ratio() const {
    if (pairedRatio) return pairedRatio;
    if (!server || !baseline || *baseline == 0) return std::nullopt;
    return *server / *baseline;
  }
  std::string targetText() const {
    if (!targetNote.empty() && goal != Goal::kNone) return targetNote;
    char b[64];
    switch (goal) {
      case Goal::kRatioAtLeast:
        std::snprintf(b, sizeof b, "ratio >= %g", limit);
        break;
      case Goal::kRatioAtMost:
        std::snprintf(b, sizeof b, "ratio <= %g", limit);
        break;
      case Goal::kServerAtMost:
        std::snprintf(b, sizeof b, "server <= %g %s", limit, unit.c_str());
        break;
      case Goal::kServerAtLeast:
        std::snprintf(b, sizeof b, "server >= %g %s", limit, unit.c_str());
        break;
      default:
        return "";
    }
    return b;
  }
  // met: empty when there is no target or no reading.
  std::optional<bool> met() const {
    const auto r = ratio();
    switch (goal) {
      case Goal::kRatioAtLeast:
        if (r) return *r >= limit;
        break;
      case Goal::kRatioAtMost:
        if (r) return *r <= limit;
        break;
      case Goal::kServerAtMost:
        if (server) return *server <= limit;
        break;
      case Goal::kServerAtLeast:
        if (server) return *server >= limit;
        break;
      default:
        break;
    }
    return std::nullopt;
  }
};

// The server rows compare this target with the baseline; with traces off
// (ORVEX_TRACE=off) a second row follows each, when the run measured it.
const char* const kServer = "server";
const char* const kServerTraceOff = "server_traceoff";

Row pairRow(int fig, const std::string& name, const std::string& unit, const std::string& load, const std::string& key,
            Goal goal, double limit, int decimals, const char* server = kServer, double scale = 1) {
  auto scaled = [scale](std::optional<double> v) -> std::optional<double> {
    if (v) return *v * scale;
    return v;
  };
  Row row{fig,  name,  unit,    scaled(num(load + "." + server + "." + key)), scaled(num(load + ".baseline." + key)),
          goal, limit, decimals};
  const std::vector<double> s = numbers(load + "." + server + "." + key);
  const std::vector<double> b = numbers(load + ".baseline." + key);
  if (!s.empty() && s.size() == b.size()) {
    std::vector<double> r;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (b[i] != 0) r.push_back(s[i] / b[i]);
    }
    if (r.size() == s.size()) row.pairedRatio = median(r);
  }
  return row;
}

bool gTraceOffMeasured = false;

// addPair: the row, and its traces-off twin when that target was measured.
void addPair(std::vector<Row>& rows, int fig, const std::string& name, const std::string& unit, const std::string& load,
             const std::string& key, Goal goal, double limit, int decimals, double scale = 1) {
  rows.push_back(pairRow(fig, name, unit, load, key, goal, limit, decimals, kServer, scale));
  if (gTraceOffMeasured) {
    rows.push_back(
        pairRow(fig, name + " [traces off]", unit, load, key, goal, limit, decimals, kServerTraceOff, scale));
  }
}

// syscallMethod: "perf" when every round of both targets counted with perf,
// "/proc" when any fell back to the /proc estimate.
std::string syscallMethod(const std::string& load) {
  bool any = false;
  for (const char* t : {kServer, "baseline"}) {
    const auto it = gValues.find(load + "." + t + ".syscalls_method");
    if (it == gValues.end()) continue;
    for (const std::string& m : it->second) {
      if (m != "perf") return "/proc";
      any = true;
    }
  }
  return any ? "perf" : "-";
}

std::string meta(const std::string& k) {
  const auto it = gValues.find("meta." + k);
  return it == gValues.end() || it->second.empty() ? "" : it->second.back();
}

// plus: the sum of readings, none when one is missing.
std::optional<double> plus(std::initializer_list<std::optional<double>> readings) {
  double total = 0;
  for (const auto& p : readings) {
    if (!p) return std::nullopt;
    total += *p;
  }
  return total;
}

// addClusterRows: figure 12, the nodes of a cluster. The first column is
// the pairs split over two nodes (or the cluster's own figure), the second
// the same pairs with both ends on one node.
void addClusterRows(std::vector<Row>& rows) {
  const std::string pairs = meta("cluster_pairs");
  const auto cross = [](const std::string& name) { return num("fig12.cross." + name); };
  const auto same = [](const std::string& name) { return num("fig12.same." + name); };
  rows.push_back(Row{12, "cluster: throughput, " + pairs + " pairs across vs one node", "packets/s", cross("pps"),
                     same("pps"), Goal::kServerAtLeast, 200000, 0});
  const auto rtt = num("fig12.nats.nats_rtt_p50_us");
  const auto sameP50 = num("fig12.paced_same.latency_p50_us");
  Row p50{12,      "cluster: latency p50, across vs one node",
          "us",    num("fig12.paced_cross.latency_p50_us"),
          sameP50, Goal::kServerAtMost,
          0,       1};
  if (rtt && sameP50) {
    p50.limit = *sameP50 + 2 * *rtt;
    char b[64];
    std::snprintf(b, sizeof b, "one node+2xNATS: %.0f us", p50.limit);
    p50.targetNote = b;
  } else {
    p50.goal = Goal::kNone;
  }
  rows.push_back(p50);
  rows.push_back(Row{12, "cluster: latency p99, across vs one node", "us", num("fig12.paced_cross.latency_p99_us"),
                     num("fig12.paced_same.latency_p99_us"), Goal::kNone, 0, 1});
  rows.push_back(
      Row{12, "cluster: NATS round trip p50, 1024-byte request", "us", rtt, std::nullopt, Goal::kNone, 0, 1});
  rows.push_back(Row{12, "cluster: NATS round trip p99, 1024-byte request", "us", num("fig12.nats.nats_rtt_p99_us"),
                     std::nullopt, Goal::kNone, 0, 1});
  rows.push_back(Row{12, "cluster: CPU per packet, node1 + node2, saturated", "us",
                     plus({cross("cpu_us_per_packet_node1"), cross("cpu_us_per_packet_node2")}),
                     plus({same("cpu_us_per_packet_node1"), same("cpu_us_per_packet_node2")}), Goal::kNone, 0, 2});
  rows.push_back(Row{12, "cluster: CPU per packet, nats-server, saturated", "us", cross("cpu_us_per_packet_nats"),
                     same("cpu_us_per_packet_nats"), Goal::kNone, 0, 2});
  const std::string logins = meta("cluster_logins");
  const double clients = std::strtod(logins.c_str(), nullptr);
  rows.push_back(Row{12, "cluster: " + logins + " logins over 3 nodes, unique ids", "ids",
                     num("fig12.logins.unique_ids"), std::nullopt, Goal::kServerAtLeast, clients, 0});
  rows.push_back(Row{12, "cluster: shortest node's user list (all others)", "ids", num("fig12.logins.least_listed"),
                     std::nullopt, Goal::kServerAtLeast, clients - 1, 0});
  rows.push_back(Row{12, "cluster: time for the " + logins + " logins", "s", num("fig12.logins.logins_s"), std::nullopt,
                     Goal::kNone, 0, 2});
  rows.push_back(Row{12, "cluster: then until every list was complete", "ms", num("fig12.logins.lists_ms"),
                     std::nullopt, Goal::kNone, 0, 1});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvex_bench_report METRICS_FILE JSON_OUT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "bench report: cannot read %s\n", argv[1]);
    return 2;
  }
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0) continue;
    gValues[line.substr(0, sp)].push_back(line.substr(sp + 1));
  }

  // The relay loads present in this run, in order of K.
  std::set<int> ks;
  for (const auto& [k, v] : gValues) {
    int n = 0;
    if (std::sscanf(k.c_str(), "fig1.k%d.", &n) == 1) ks.insert(n);
  }
  const int kMax = ks.empty() ? 0 : *ks.rbegin();

  for (const auto& [k, v] : gValues) {
    if (k.find(std::string(".") + kServerTraceOff + ".") != std::string::npos) gTraceOffMeasured = true;
  }
  const std::string top = "fig1.k" + std::to_string(kMax);
  const std::string logins = meta("login_clients");
  const std::string many = meta("many_connections");

  std::vector<Row> rows;
  for (int k : ks) {
    // The targets: the largest load and K = 8.
    const bool aimed = k == kMax || k == 8;
    addPair(rows, 1, "throughput K=" + std::to_string(k), "packets/s", "fig1.k" + std::to_string(k), "pps",
            aimed ? Goal::kRatioAtLeast : Goal::kNone, 0.8, 0);
  }
  if (kMax > 0) {
    addPair(rows, 2, "CPU per packet, saturated (K=" + std::to_string(kMax) + ")", "us", top, "cpu_us_per_packet",
            Goal::kRatioAtMost, 1.3, 2);
    addPair(rows, 2, "syscalls per packet, K=" + std::to_string(kMax) + " (" + syscallMethod(top) + ")", "calls", top,
            "syscalls_per_packet", Goal::kServerAtMost, 1.5, 2);
  }
  addPair(rows, 2, "CPU per packet, moderate (fig 3 load)", "us", "fig3", "cpu_us_per_packet", Goal::kRatioAtMost, 1.5,
          2);
  addPair(rows, 2, "syscalls per packet, moderate (" + syscallMethod("fig3") + ")", "calls", "fig3",
          "syscalls_per_packet", Goal::kNone, 0, 2);
  addPair(rows, 3, "latency p50", "us", "fig3", "latency_p50_us", Goal::kRatioAtMost, 1.1, 1);
  addPair(rows, 3, "latency p99", "us", "fig3", "latency_p99_us", Goal::kRatioAtMost, 1.2, 1);
  addPair(rows, 4, "memory per idle client", "KiB", "fig4", "kib_per_client", Goal::kServerAtMost, 40, 1);
  addPair(rows, 5, "set-up p50", "us", "fig5", "setup_p50_us", Goal::kServerAtMost, 3000, 0);
  addPair(rows, 5, "set-up p99", "us", "fig5", "setup_p99_us", Goal::kNone, 0, 0);
  rows.push_back(Row{6, "keystream: encryptor vs bare AES calls", "ms", num("fig6.encryptor_ms"),
                     num("fig6.bare_aes_ms"), Goal::kRatioAtMost, 1.15, 2});
  rows.push_back(Row{6, "keystream: bare AES calls into fresh memory", "ms", num("fig6.bare_aes_fresh_ms"),
                     std::nullopt, Goal::kNone, 0, 2});
  rows.push_back(Row{6, "keystream: library AES-128-CTR, 4 MiB", "ms", num("fig6.openssl_ctr_ms"), std::nullopt,
                     Goal::kNone, 0, 2});
  rows.push_back(Row{8, "e2e: in-memory handshake, p50", "ms", num("fig8.e2e_handshake_ms"), std::nullopt,
                     Goal::kServerAtMost, 20, 2});
  rows.push_back(Row{8, "e2e vs keystream: CPU per 60-byte line", "us", num("fig8.e2e_line60_us"),
                     num("fig8.keystream_line60_us"), Goal::kNone, 0, 2});
  rows.push_back(Row{8, "e2e: CPU added per 60-byte line", "us", num("fig8.e2e_added_line60_us"), std::nullopt,
                     Goal::kServerAtMost, 10, 2});
  rows.push_back(Row{8, "e2e: CPU added per full-record line", "us", num("fig8.e2e_added_line984_us"), std::nullopt,
                     Goal::kServerAtMost, 10, 2});
  // The same with the real programs: authenticated in the first column,
  // the per-call keystream in the second.
  rows.push_back(Row{8, "call: CALL to first line shown, e2e vs keystream", "ms",
                     num("fig8.call_setup_ms_authenticated"), num("fig8.call_setup_ms_keystream"), Goal::kServerAtMost,
                     20, 2});
  rows.push_back(Row{8, "call: CPU per chat line, both clients, e2e vs ks", "us",
                     num("fig8.call_line_cpu_us_authenticated"), num("fig8.call_line_cpu_us_keystream"), Goal::kNone, 0,
                     2});
  rows.push_back(Row{8, "call: CPU added per chat line, both clients", "us", num("fig8.call_line_added_us"),
                     std::nullopt, Goal::kServerAtMost, 10, 2});
  addPair(rows, 9, "logins per second, " + logins + " clients at once", "logins/s", "fig9", "logins_per_s",
          Goal::kRatioAtLeast, 0.9, 0);
  addPair(rows, 9, "CPU per login", "us", "fig9", "cpu_us_per_login", Goal::kNone, 0, 0);
  addPair(rows, 9, "login p99", "us", "fig9", "login_p99_us", Goal::kNone, 0, 0);
  addPair(rows, 10, "memory with " + many + " connections", "MiB", "fig10", "rss_loaded_kib", Goal::kNone, 0, 1,
          1.0 / 1024);
  addPair(rows, 10, "memory per connection, " + many + " connections", "KiB", "fig10", "kib_per_client", Goal::kNone, 0,
          1);

  // Conferences through the server, the readings in the first column.
  rows.push_back(Row{11, "conference: join of the 8th, until all verified", "ms", num("fig11.conf_join_verified_ms"),
                     std::nullopt, Goal::kServerAtMost, 100, 2});
  rows.push_back(Row{11, "conference: join of the 8th, until it read all 7", "ms", num("fig11.conf_join_keys_ms"),
                     std::nullopt, Goal::kServerAtMost, 100, 2});
  rows.push_back(Row{11, "conference: rekey after a leave, 7 stay", "ms", num("fig11.conf_rekey_ms"), std::nullopt,
                     Goal::kServerAtMost, 50, 2});
  rows.push_back(Row{11, "conference: frames uploaded per line", "frames", num("fig11.conf_frames_per_line"),
                     std::nullopt, Goal::kServerAtMost, 1, 2});
  rows.push_back(Row{11, "conference: frames fanned out, 8 members", "frames/s", num("fig11.conf_fanout_frames_per_s"),
                     std::nullopt, Goal::kNone, 0, 0});
  rows.push_back(Row{11, "conference: CPU per line read (TLS + Conference)", "us",
                     num("fig11.conf_read_cpu_us_per_line"), std::nullopt, Goal::kServerAtMost, 10, 2});
  rows.push_back(Row{11, "conference: of it, the Conference's", "us", num("fig11.conf_open_cpu_us_per_line"),
                     std::nullopt, Goal::kNone, 0, 2});
  rows.push_back(Row{11, "conference: CPU per line read, 16 x 100 lines/s", "us",
                     num("fig11.conf16_read_cpu_us_per_line"), std::nullopt, Goal::kNone, 0, 2});

  addClusterRows(rows);

  // Figure 7: every load that carried packets or connections.
  std::vector<std::string> loads;
  bool allIntact = true;
  unsigned long long delivered = 0, lost = 0, corrupt = 0, dup = 0, ooo = 0;
  for (const auto& [k, v] : gValues) {
    const std::size_t pos = k.rfind(".intact");
    if (pos == std::string::npos || pos + 7 != k.size()) continue;
    const std::string load = k.substr(0, pos);
    for (const std::string& flag : v) {
      loads.push_back(load);
      if (flag != "1") allIntact = false;
    }
    delivered += static_cast<unsigned long long>(sum(load + ".delivered"));
    lost += static_cast<unsigned long long>(sum(load + ".lost"));
    corrupt += static_cast<unsigned long long>(sum(load + ".corrupt"));
    dup += static_cast<unsigned long long>(sum(load + ".duplicate"));
    ooo += static_cast<unsigned long long>(sum(load + ".out_of_order"));
  }
  if (loads.empty()) allIntact = false;

  std::printf(
      "\nORVEX bench, %s run, %s, rounds: %s (each figure the median of its rounds, each ratio the\n"
      "median of the rounds' ratios)\nmachine: %s\n"
      "pinning: %s\nload average: %s\n\n",
      meta("mode").c_str(), meta("date").c_str(), meta("rounds").c_str(), meta("machine").c_str(),
      meta("pinning").c_str(), meta("loadavg").c_str());
  std::printf("%-3s %-50s %-10s %12s %12s %8s  %-22s %s\n", "fig", "figure", "unit", "server", "baseline", "ratio",
              "target", "met");
  for (const Row& r : rows) {
    const auto m = r.met();
    std::printf("%-3d %-50s %-10s %12s %12s %8s  %-22s %s\n", r.figure, r.name.c_str(), r.unit.c_str(),
                cell(r.server, r.decimals).c_str(), cell(r.baseline, r.decimals).c_str(), cell(r.ratio(), 2).c_str(),
                r.targetText().c_str(), m ? (*m ? "yes" : "NO") : "");
  }
  std::printf(
      "7   completeness: %zu loads, %llu packets delivered, %llu lost, %llu corrupt, %llu duplicate, "
      "%llu out of order: %s\n\n",
      loads.size(), delivered, lost, corrupt, dup, ooo, allIntact ? "PASS" : "FAIL");

  std::ofstream out(argv[2]);
  out << "{\n  \"date\": " << jsonString(meta("date")) << ",\n  \"mode\": " << jsonString(meta("mode"))
      << ",\n  \"machine\": " << jsonString(meta("machine")) << ",\n  \"openssl\": " << jsonString(meta("openssl"))
      << ",\n  \"commit\": " << jsonString(meta("commit")) << ",\n  \"rounds\": " << jsonString(meta("rounds"))
      << ",\n  \"pinning\": " << jsonString(meta("pinning")) << ",\n  \"load_average\": " << jsonString(meta("loadavg"))
      << ",\n  \"figures\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const auto m = r.met();
    out << "    {\"figure\": " << r.figure << ", \"name\": " << jsonString(r.name)
        << ", \"unit\": " << jsonString(r.unit) << ", \"server\": " << jsonNum(r.server)
        << ", \"baseline\": " << jsonNum(r.baseline) << ", \"ratio\": " << jsonNum(r.ratio())
        << ", \"target\": " << jsonString(r.targetText()) << ", \"met\": " << (m ? (*m ? "true" : "false") : "null")
        << "}" << (i + 1 < rows.size() ? "," : "") << "\n";
  }
  out << "  ],\n  \"completeness\": {\"loads\": " << loads.size() << ", \"delivered\": " << delivered
      << ", \"lost\": " << lost << ", \"corrupt\": " << corrupt << ", \"duplicate\": " << dup
      << ", \"out_of_order\": " << ooo << ", \"pass\": " << (allIntact ? "true" : "false") << "},\n"
      << "  \"raw\": {\n";
  std::size_t i = 0;
  for (const auto& [k, v] : gValues) {
    const bool isMeta = k.rfind("meta.", 0) == 0;
    const std::vector<double> n = numbers(k);
    out << "    " << jsonString(k) << ": ";
    if (isMeta || n.size() != v.size()) {
      out << jsonString(v.empty() ? "" : v.back());
    } else {
      out << "[";
      for (std::size_t j = 0; j < n.size(); ++j) out << (j ? ", " : "") << jsonNum(n[j]);
      out << "]";
    }
    out << (++i < gValues.size() ? "," : "") << "\n";
  }
  out << "  }\n}\n";
  if (!out) {
    std::fprintf(stderr, "bench report: cannot write %s\n", argv[2]);
    return 2;
  }
  return allIntact ? 0 : 1;
}
