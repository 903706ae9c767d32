// Whether each H.264 access unit handed to a decoder has the reference
// pictures it was predicted from: read from the units themselves (Annex B
// byte stream), so a unit that follows a lost reference is caught whatever
// the library's frame assembly passed on. A reference picture's frame_num is
// one more (modulo MaxFrameNum) than that of the reference picture before it
// (the standard's PrevRefFrameNum), unless its sequence parameter set allows
// gaps; an IDR picture starts the chain again.
//
// Threads: one decoder thread at a time (not synchronised).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orv::internet::webrtc {

class H264ReferenceChain {
 public:
  enum class Verdict {
    follows,    // an IDR picture, or the chain is intact
    missing,    // a reference picture before this one never came
    unknown,    // nothing to judge by (no slice, or its parameter sets unseen)
  };

  // Reads one access unit; the chain moves on with every unit that is not
  // `missing` (a refused unit leaves it where it was).
  Verdict next(const std::uint8_t* data, std::size_t size);
  // Forgets the chain (a new stream, or the decoder started again).
  void reset();

 private:
  struct Sequence {
    bool known = false;
    std::uint32_t log2_max_frame_num = 4;
    bool gaps_allowed = false;
    bool separate_colour_planes = false;
  };
  std::array<Sequence, 32> sequences_{};                   // by seq_parameter_set_id
  std::array<std::optional<std::uint8_t>, 256> pictures_{};  // pic_parameter_set_id -> its sequence's id
  std::optional<std::uint32_t> previous_reference_;           // PrevRefFrameNum of the chain
};

}  // namespace orv::internet::webrtc
