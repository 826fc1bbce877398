/*
 * Serves the embedded files from memory: find hands out a view of a file's compressed bytes, and
 * decompress_asset turns such a view into a fresh vector. script_hash_source builds the quoted
 * hash text for a script from its uncompressed bytes.
 */
#include "host/manifest/web_assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace quelby::manifest {

std::optional<std::span<const uint8_t>> WebAssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const WebAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound stops at the first path not less than the wanted one, so a near miss such as
  // "/index.htm" can land on "/index.html" and has to be refused here.
  if (it == assets.end() || it->path != path) return std::nullopt;
  return it->compressed;
}

size_t WebAssetTable::compressed_size() const {
  size_t total = 0;
  for (const auto& asset : assets) total += asset.compressed.size();
  return total;
}

std::expected<std::vector<uint8_t>, std::string> decompress_asset(
    std::span<const uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected("cannot decompress asset: out of memory");
  std::vector<uint8_t> out;
  size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  uint8_t buffer[16384];
  BrotliDecoderResult result;
  // The whole input is offered at once, so a request for more input means a truncated stream; it
  // ends the loop and fails below.
  do {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream also count as broken.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return std::unexpected("cannot decompress asset: broken brotli stream");
  }
  return out;
}

std::string script_hash_source(std::span<const uint8_t> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  // For the 32-byte digest this is 4 * 11 + 1 = 45: 44 base64 characters and the terminating zero,
  // which the returned length leaves out.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), length) + "'";
}

}  // namespace quelby::manifest
