// Frame encryption of the encrypted screen against a plain AES-128-GCM pass over the same bytes in
// the same run: the difference is the cost of normalising, finding the slice, choosing an IV that
// keeps the slice's parameter-set id readable, and escaping. Counters: "GBps" of the frame
// encryption, "cipher_GBps" of the plain cipher timed in the same iterations, and "ratio" (frame
// encryption's speed over the cipher's).
#include <benchmark/benchmark.h>

#include <chrono>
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
  std::uint8_t key[16] = {1}, iv[12] = {2};
  double frame_seconds = 0, cipher_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto frame = encryptor.encrypt_frame(au);
    benchmark::DoNotOptimize(frame);
    const auto middle = std::chrono::steady_clock::now();
    auto sealed = quelby::publisher::e2ee::gcm_seal(key, iv, au, {});
    benchmark::DoNotOptimize(sealed);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(middle - start).count();
    frame_seconds += seconds;
    cipher_seconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(seconds);
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (frame_seconds > 0 && cipher_seconds > 0) {
    state.counters["GBps"] = bytes / frame_seconds / 1e9;
    state.counters["cipher_GBps"] = bytes / cipher_seconds / 1e9;
    state.counters["ratio"] = cipher_seconds / frame_seconds;
  }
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

BENCHMARK(ScreenFrameEncryption)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseManualTime();
BENCHMARK(PlainAes128Gcm)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10);

}  // namespace
