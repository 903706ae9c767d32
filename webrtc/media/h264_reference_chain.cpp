/*
 * Judges whether an H.264 access unit can be decoded after those before it, by comparing the
 * frame_num in its first slice with that of the last reference picture. next() splits the unit at
 * its start codes and reads each NAL unit's header through Bits. Parameter sets met on the way are
 * stored, because a slice names just a picture set, which leads to a sequence set and so to the
 * width of frame_num. Units must therefore come in decoding order, with parameter sets ahead of
 * the slices that use them.
 */
#include "media/h264_reference_chain.h"

#include <vector>

namespace orv::internet::webrtc {
namespace {

constexpr std::uint8_t nal_slice = 1, nal_idr_slice = 5, nal_sequence = 7, nal_picture = 8;
// Enough of a NAL unit for every header read here (a sequence parameter set
// with scaling lists stays well under it).
constexpr std::size_t header_bytes = 512;

// The bits of a NAL unit's payload, emulation prevention bytes removed.
class Bits {
 public:
  // Drops a 3 that follows two zero bytes, so 00 00 03 01 becomes 00 00 01. The size limit counts
  // raw bytes, dropped ones included.
  Bits(const std::uint8_t* data, std::size_t size) {
    const std::size_t end = size < header_bytes ? size : header_bytes;
    bytes_.reserve(end);
    int zeros = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (zeros >= 2 && data[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = data[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(data[i]);
    }
  }
  // Most significant bit first. A count of 0 gives 0, which ue() needs for its shortest code;
  // running past the end gives nullopt.
  std::optional<std::uint32_t> bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_ >= bytes_.size() * 8) return std::nullopt;
      value = (value << 1) | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
      ++at_;
    }
    return value;
  }
  // Exp-Golomb, unsigned (ue(v)) and signed (se(v)).
  std::optional<std::uint32_t> ue() {
    // The zeros before the first 1 say how many bits follow it: 00101 has two, the rest 01 is 1,
    // and the value is 4 - 1 + 1 = 4. Stopping after 31 zeros keeps the largest result, 2^32 - 2,
    // within 32 bits.
    int zeros = 0;
    while (true) {
      const auto bit = bits(1);
      if (!bit) return std::nullopt;
      if (*bit) break;
      if (++zeros > 31) return std::nullopt;
    }
    const auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }
  std::optional<std::int32_t> se() {
    const auto code = ue();
    if (!code) return std::nullopt;
    return (*code & 1u) ? static_cast<std::int32_t>((*code + 1) / 2) : -static_cast<std::int32_t>(*code / 2);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

struct Nal {
  const std::uint8_t* data;  // after the header byte
  std::size_t size;
  std::uint8_t type;
  std::uint8_t ref_idc;
};

// The NAL units of an Annex B access unit.
std::vector<Nal> nal_units(const std::uint8_t* data, std::size_t size) {
  std::vector<Nal> units;
  std::size_t start = 0;
  bool in_unit = false;
  // Ends the unit that began at start and splits its header byte: 0x65 gives type 5 and ref_idc 3.
  // Bytes before the first start code and empty units are left out.
  const auto close = [&](std::size_t end) {
    while (end > start && data[end - 1] == 0) --end;  // trailing zeros of the next start code
    if (in_unit && end > start) {
      units.push_back({data + start + 1, end - start - 1, static_cast<std::uint8_t>(data[start] & 0x1F),
                       static_cast<std::uint8_t>((data[start] >> 5) & 3)});
    }
  };
  for (std::size_t i = 0; i + 2 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      close(i);
      start = i + 3;
      in_unit = true;
      i += 2;
    }
  }
  close(size);
  return units;
}

bool skip_scaling_list(Bits& bits, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    // The values are not kept; reading them brings the reader to the field after the list. Once
    // next is 0 no more deltas are coded: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, and
    // the remaining entries read no bits.
    if (next != 0) {
      const auto delta = bits.se();
      if (!delta) return false;
      next = (last + *delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

}  // namespace

// The stored parameter sets stay; just the frame_num to compare with is dropped.
void H264ReferenceChain::reset() { previous_reference_.reset(); }

H264ReferenceChain::Verdict H264ReferenceChain::next(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr) return Verdict::unknown;
  for (const Nal& nal : nal_units(data, size)) {
    Bits bits(nal.data, nal.size);
    if (nal.type == nal_sequence) {
      const auto profile = bits.bits(8);
      // Such tests ask whether a value could be read, not what it is: an optional holding 0 counts
      // as true. A set that breaks off is skipped, and one stored earlier under its id stays in
      // force.
      if (!profile || !bits.bits(16)) continue;
      const auto id = bits.ue();
      if (!id || *id >= sequences_.size()) continue;
      Sequence sequence;
      std::uint32_t chroma_format = 1;
      const std::uint32_t p = *profile;
      if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 || p == 128 ||
          p == 138 || p == 139 || p == 134 || p == 135) {
        const auto chroma = bits.ue();
        if (!chroma) continue;
        chroma_format = *chroma;
        if (chroma_format == 3) {
          const auto separate = bits.bits(1);
          if (!separate) continue;
          sequence.separate_colour_planes = *separate == 1;
        }
        if (!bits.ue() || !bits.ue() || !bits.bits(1)) continue;
        const auto matrices = bits.bits(1);
        if (!matrices) continue;
        bool read = true;
        if (*matrices) {
          for (int i = 0; i < (chroma_format != 3 ? 8 : 12) && read; ++i) {
            const auto present = bits.bits(1);
            read = present && (!*present || skip_scaling_list(bits, i < 6 ? 16 : 64));
          }
        }
        if (!read) continue;
      }
      const auto log2_max_frame_num = bits.ue();
      if (!log2_max_frame_num || *log2_max_frame_num > 12) continue;
      sequence.log2_max_frame_num = *log2_max_frame_num + 4;
      const auto order_type = bits.ue();
      if (!order_type) continue;
      if (*order_type == 0) {
        if (!bits.ue()) continue;
      } else if (*order_type == 1) {
        if (!bits.bits(1) || !bits.se() || !bits.se()) continue;
        const auto cycle = bits.ue();
        if (!cycle || *cycle > 255) continue;
        bool read = true;
        for (std::uint32_t i = 0; i < *cycle && read; ++i) read = bits.se().has_value();
        if (!read) continue;
      }
      if (!bits.ue()) continue;  // max_num_ref_frames
      const auto gaps = bits.bits(1);
      if (!gaps) continue;
      sequence.gaps_allowed = *gaps == 1;
      sequence.known = true;
      sequences_[*id] = sequence;
    } else if (nal.type == nal_picture) {
      const auto id = bits.ue();
      const auto sequence = bits.ue();
      if (id && sequence && *id < pictures_.size() && *sequence < sequences_.size()) {
        // Stores the sequence's id, not its contents, so a slice uses the sequence set as it
        // stands when the slice is read.
        pictures_[*id] = static_cast<std::uint8_t>(*sequence);
      }
    } else if (nal.type == nal_slice || nal.type == nal_idr_slice) {
      // The first slice of the picture decides.
      std::optional<std::uint32_t> frame_num;
      const Sequence* sequence = nullptr;
      if (bits.ue() && bits.ue()) {
        const auto picture = bits.ue();
        if (picture && *picture < pictures_.size() && pictures_[*picture] && sequences_[*pictures_[*picture]].known) {
          sequence = &sequences_[*pictures_[*picture]];
          if (!sequence->separate_colour_planes || bits.bits(2)) {
            frame_num = bits.bits(static_cast<int>(sequence->log2_max_frame_num));
          }
        }
      }
      if (!frame_num) {
        // The unreadable picture may itself have been a reference, so later ones can't be compared
        // with the old value.
        previous_reference_.reset();
        return Verdict::unknown;
      }
      const bool reference = nal.ref_idc != 0;
      if (nal.type == nal_idr_slice) {
        previous_reference_ = *frame_num;
        return Verdict::follows;
      }
      if (!previous_reference_ || sequence->gaps_allowed) {
        // Without an earlier reference, a reference picture starts the chain but is itself judged
        // unknown, unless gaps are allowed.
        if (reference) previous_reference_ = *frame_num;
        return previous_reference_ && sequence->gaps_allowed ? Verdict::follows : Verdict::unknown;
      }
      // With 4 bits the modulo is 16: after reference 15, both 0 and 15 follow and 1 is missing. A
      // non-reference picture doesn't move the chain: after reference 5 and a non-reference 6, the
      // next reference may be 6 as well.
      const std::uint32_t modulo = 1u << sequence->log2_max_frame_num;
      if (*frame_num != (*previous_reference_ + 1) % modulo && *frame_num != *previous_reference_) {
        return Verdict::missing;
      }
      if (reference) previous_reference_ = *frame_num;
      return Verdict::follows;
    }
  }
  return Verdict::unknown;
}

}  // namespace orv::internet::webrtc
