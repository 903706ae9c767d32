/*
 * Writes the samples behind a 44-byte PCM WAV header and returns problems as text instead of
 * throwing.
 */
#include "media_files.h"

#include <fstream>

namespace orv::demo {

std::string write_wav(std::span<const std::int16_t> pcm, const std::string& path) {
  constexpr std::uint32_t rate = 48000;
  constexpr std::uint16_t channels = 2;
  constexpr std::uint16_t bits = 16;
  const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * sizeof(std::int16_t));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return "cannot open " + path;
  // WAV is little-endian; write every field byte by byte.
  const auto u32 = [&](std::uint32_t v) {
    const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
    out.write(b, 4);
  };
  const auto u16 = [&](std::uint16_t v) {
    const char b[2] = {char(v & 0xff), char((v >> 8) & 0xff)};
    out.write(b, 2);
  };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36. For 960 samples, data_bytes is
  // 1920 and this field 1956.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(rate);
  // Bytes per second: 48000 * 2 * 16 / 8 = 192000; the next field is one stereo frame, 4 bytes.
  u32(rate * channels * bits / 8);
  u16(channels * bits / 8);
  u16(bits);
  out.write("data", 4);
  u32(data_bytes);
  for (const auto sample : pcm) u16(static_cast<std::uint16_t>(sample));
  out.close();
  // Stream errors stick, so one check after close() covers every write and the final flush.
  if (!out) return "cannot write " + path;
  return {};
}

}  // namespace orv::demo
