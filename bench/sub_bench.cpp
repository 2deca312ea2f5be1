// Decoding and storing one fetched subscription line: a generated 5 MB,
// 10,000-node subscription served as plain YAML, as three Base64 layers and
// as a "VQ2" envelope; each run decodes the body, points the controller at
// the daemon's port and writes the device-bound store into a tmpfs folder.
// Reports the time per run and the peak heap on top of the body, in bodies.
//
// Run: build-bench/bench/sub_bench  (see bench/README.md)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "auth/subscription.hpp"
#include "crypto/storage.hpp"
#include "heap_count.hpp"
#include "text/base64.hpp"

namespace {

constexpr int kNodes = 10000;
const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kIdentity = "6f1c3e2a-0000-4000-8000-000000000001";

// About 500 bytes per node, like a panel's subscription with long names
// and transport options.
std::string make_subscription() {
  std::string s = "mixed-port: 7890\nexternal-controller: '127.0.0.1:9090'\nproxies:\n";
  for (int i = 0; i < kNodes; ++i) {
    const std::string n = std::to_string(i);
    s += "  - name: \"香港 HK " + n + " | 专线 IPLC 0.5x\"\n    type: vmess\n    server: node" + n +
         ".example-transit-provider.com\n    port: 443\n    uuid: 00000000-0000-4000-8000-" +
         std::string(12 - n.size(), '0') + n +
         "\n    alterId: 0\n    cipher: auto\n    udp: true\n    tls: true\n    skip-cert-verify: false\n"
         "    servername: node" + n + ".example-transit-provider.com\n    network: ws\n    ws-opts:\n"
         "      path: /v2ray/ws/" + n + "/aabbccddeeff00112233445566778899\n      headers:\n"
         "        Host: cdn" + n + ".example-transit-provider.com\n";
  }
  s += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"香港 HK 0 | 专线 IPLC 0.5x\"]}\n";
  return s;
}

std::string seal_envelope(const std::string& plain) {
  std::string material = kSecret + '\0' + kIdentity;
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key);
  std::string sealed(12 + plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  for (int i = 0; i < 12; ++i) out[i] = static_cast<unsigned char>(i);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out);
  EVP_EncryptUpdate(ctx, out + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return "VQ2.9000000000." + zarn::text::base64_encode(sealed);
}

enum Form { kPlain, kBase64x3, kEnvelope };

std::string body_of(Form form) {
  const std::string yaml = make_subscription();
  switch (form) {
    case kPlain: return yaml;
    case kBase64x3: return zarn::text::base64_encode(zarn::text::base64_encode(zarn::text::base64_encode(yaml)));
    case kEnvelope: return seal_envelope(yaml);
  }
  return yaml;
}

// A folder on tmpfs, so the figure is the daemon's work and not the disk's.
std::string store_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/dev/shm/zarn-sub-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

void decode_and_store(const std::string& body, const std::vector<std::string>& secrets) {
  auto text = zarn::auth::decode_line_body(body, secrets, kIdentity);
  if (!text) std::abort();
  const std::string rewritten = zarn::auth::rewrite_controller_port(std::move(*text));
  if (!zarn::crypto::save_subscription(store_dir(), rewritten).ok()) std::abort();
}

void BM_DecodeAndStore(benchmark::State& state) {
  const Form form = static_cast<Form>(state.range(0));
  const std::string body = body_of(form);
  const std::vector<std::string> secrets = {kSecret};
  decode_and_store(body, secrets);  // the salt file exists from here on

  const std::size_t before = g_live.load();
  g_peak.store(before);
  decode_and_store(body, secrets);
  const double extra = static_cast<double>(g_peak.load() - before);

  for (auto _ : state) decode_and_store(body, secrets);
  state.SetLabel(form == kPlain ? "plain YAML" : form == kBase64x3 ? "3 x Base64" : "VQ2 envelope");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["extra_heap_bodies"] = extra / static_cast<double>(body.size());
}

BENCHMARK(BM_DecodeAndStore)->Arg(kPlain)->Arg(kBase64x3)->Arg(kEnvelope)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(store_dir());
  return 0;
}
