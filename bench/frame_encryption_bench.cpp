// Frame encryption of the encrypted screen against a plain AES-128-GCM pass over the same bytes:
// the difference is the cost of normalising, finding the slice and escaping.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "publisher/e2ee_crypto.hpp"
#include "publisher/frame_encryptor.hpp"

namespace {

using quelby::publisher::e2ee::Bytes;

// An IDR access unit of `size` bytes: parameter sets, then one slice of random data.
Bytes access_unit(size_t size) {
  Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88};
  std::mt19937 random(7);
  while (au.size() < size) au.push_back(static_cast<std::uint8_t>(random() % 255 + 1));
  return au;
}

void ScreenFrameEncryption(benchmark::State& state) {
  auto keys = quelby::publisher::e2ee::ScreenKeys::create();
  quelby::publisher::ScreenFrameEncryptor encryptor(**keys);
  auto au = access_unit(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto frame = encryptor.encrypt_frame(au);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void PlainAes128Gcm(benchmark::State& state) {
  std::uint8_t key[16] = {1}, iv[12] = {2};
  auto au = access_unit(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = quelby::publisher::e2ee::gcm_seal(key, iv, au, {});
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(ScreenFrameEncryption)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10);
BENCHMARK(PlainAes128Gcm)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10);

}  // namespace
