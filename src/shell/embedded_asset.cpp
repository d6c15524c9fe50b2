/*
 * Looks up embedded files by exact path in a linear scan and unpacks their Brotli data into a
 * string.
 */
#include "shell/embedded_asset.h"

#include <brotli/decode.h>

namespace hushlet::shell {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail("out of memory");
  size_t avail_in = asset.brotli.size();
  const uint8_t* next_in = asset.brotli.data();
  BrotliDecoderResult r;
  // The whole input is offered at once, so a request for more input means truncated data; it ends
  // the loop and fails below. An asset of 40000 bytes needs at least three rounds of the
  // 16384-byte buffer.
  do {
    uint8_t buf[16384];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("corrupt embedded asset " + std::string(asset.path));
  return out;
}

}  // namespace hushlet::shell
