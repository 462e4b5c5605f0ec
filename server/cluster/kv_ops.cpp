/*
 * Maps ids and node names to bucket keys, and id keys back to ids, and wraps reading and deleting
 * one entry. The delete goes out as a plain JetStream message on the key's own subject, so that
 * the server itself compares revisions before it stores the marker.
 */
#include "server/cluster/kv_ops.h"

#include <string>

namespace orvex {

std::string idKey(int32_t id) { return "id." + std::to_string(id); }

std::optional<int32_t> idFromKey(std::string_view key, int32_t maxClients) {
  constexpr std::string_view kPrefix = "id.";
  if (key.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view digits = key.substr(kPrefix.size());
  // Nine digits stop at 999999999, so v cannot overflow an int32_t. Refusing a leading zero leaves
  // one spelling per id: "id.7" gives 7, "id.07" nothing.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  int32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > maxClients) return std::nullopt;
  return v;
}

std::string nodeKey(const std::string& node) { return "node." + node; }

std::string entryText(kvEntry* e) {
  const void* data = kvEntry_Value(e);
  const int len = kvEntry_ValueLen(e);
  if (data == nullptr || len <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(len));
}

natsStatus getEntry(kvStore* kv, const std::string& key, KvEntryPtr& out) {
  kvEntry* raw = nullptr;
  const natsStatus s = kvStore_Get(&raw, kv, key.c_str());
  // Reset on failure too, so an entry from an earlier call never passes for this key's.
  out.reset(raw);
  return s;
}

natsStatus deleteIfAt(jsCtx* js, kvStore* kv, const std::string& key, uint64_t revision, uint64_t& deletedAt) {
  // The subject and header of a delete marker, as the library's own
  // kvStore_Delete writes it; only the expectation is added.
  const std::string subject = std::string("$KV.") + kvStore_Bucket(kv) + "." + key;
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, nullptr, 0);
  NatsMsgPtr msg(raw);
  if (s == NATS_OK) s = natsMsgHeader_Set(msg.get(), "KV-Operation", "DEL");
  if (s != NATS_OK) return s;
  jsPubOptions opts;
  s = jsPubOptions_Init(&opts);
  if (s != NATS_OK) return s;
  // revision must not be 0, which the library takes as no expectation at all.
  opts.ExpectLastSubjectSeq = revision;
  jsPubAck* rawAck = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  s = js_PublishMsg(&rawAck, js, msg.get(), &opts, &code);
  JsPubAckPtr ack(rawAck);
  if (s == NATS_OK && ack) deletedAt = ack->Sequence;
  return s;
}

}  // namespace orvex
