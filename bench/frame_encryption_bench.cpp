// Frame encryption of the encrypted screen against a plain AES-128-GCM pass over the same bytes in
// the same run: the difference is the cost of normalising, finding the slice, choosing an IV that
// keeps the slice's parameter-set id readable, and escaping. Counters: "GBps" of the frame
// encryption, "cipher_GBps" of the plain cipher timed in the same iterations, and "ratio" (frame
// encryption's speed over the cipher's). KeyFrameUnderParameterSetId does the same for a 64 KiB key
// frame whose slice names the given set: its id's code lies in the sealed part, so IVs are tried
// until one keeps it (one in 2, 8, 128, 2^15 for ids 0, 2, 14, 254), each one cipher block.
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

// A 64 KiB IDR access unit whose slice (first_mb 0, slice type 7 in the clear byte) names set `pps`.
Bytes key_frame_naming(std::uint32_t pps) {
  Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88};
  std::uint64_t code = std::uint64_t{pps} + 1;
  int width = 0;
  while ((code >> (width + 1)) != 0) ++width;
  // The id's Exp-Golomb code, then ones, over the next four bytes.
  std::uint64_t bits = code << (32 - (2 * width + 1));
  bits |= (std::uint64_t{1} << (32 - (2 * width + 1))) - 1;
  for (int shift = 24; shift >= 0; shift -= 8) au.push_back(static_cast<std::uint8_t>(bits >> shift));
  std::mt19937 random(7);
  while (au.size() < (64u << 10)) au.push_back(static_cast<std::uint8_t>(random() % 255 + 1));
  return au;
}

void encrypt_against_cipher(benchmark::State& state, const Bytes& au) {
  auto keys = quelby::publisher::e2ee::ScreenKeys::create();
  quelby::publisher::ScreenFrameEncryptor encryptor(**keys);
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
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(au.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (frame_seconds > 0 && cipher_seconds > 0) {
    state.counters["GBps"] = bytes / frame_seconds / 1e9;
    state.counters["cipher_GBps"] = bytes / cipher_seconds / 1e9;
    state.counters["ratio"] = cipher_seconds / frame_seconds;
  }
}

void ScreenFrameEncryption(benchmark::State& state) {
  encrypt_against_cipher(state, access_unit(static_cast<size_t>(state.range(0))));
}

void KeyFrameUnderParameterSetId(benchmark::State& state) {
  encrypt_against_cipher(state, key_frame_naming(static_cast<std::uint32_t>(state.range(0))));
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
BENCHMARK(KeyFrameUnderParameterSetId)->Arg(0)->Arg(2)->Arg(14)->Arg(254)->UseManualTime();
BENCHMARK(PlainAes128Gcm)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10);

}  // namespace
