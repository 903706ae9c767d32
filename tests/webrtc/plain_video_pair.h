// The media benchmark's baseline: two peer connections made directly with the
// WebRTC library (RawPeer), without the engine (no media fence, no codec
// bridges, no PCM device), the sender streaming H.264 video to the receiver
// over the private network, by default with silent audio alongside.
//
// The sender's screencast source hands native frames that carry a picture
// number to an encoder that replays stored access units at once (the key unit
// first and whenever one is asked for). Each unit goes out tagged with its
// picture's number (frame_tag.h) and is treated as the engine treats its host
// encoder's units: zero playout delay, the encoder's rate control trusted.
// The sender keeps the resolution, takes the given bit rates and frame rate,
// and its bandwidth estimate starts at half the maximum rate once both sides
// are connected. The receiver's decoder turns every unit into a native frame
// for the track's sink.
//
// Audio alongside, as the engine's Host/Player always carry it. (The library
// unpatched took a receive-only video stream's transport-wide congestion
// feedback setting from the channel's send codec only, so a receiver that
// cannot encode the codec, as the engine's Player cannot, reported no video
// packet and the audio alone fed the sender's estimate; our library patch
// lets the receive codec decide. `receiver_encodes` and the feedback log
// below compare the two kinds of receiver.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_pictures.h"

namespace orv::webrtc_library_test {
class FeedbackLog;
}

namespace orv::test {

struct PlainVideoSetup {
  int width = 0;
  int height = 0;
  int fps = 0;
  int max_bitrate_bps = 0;
  int min_bitrate_bps = 0;  // 0: none
  // Silent 48 kHz stereo Opus alongside, captured by the library's test audio
  // device (not the engine's PCM device) and discarded by the receiver's.
  bool audio = true;
  // The replayed units (Annex-B): a key unit with its parameter sets, and at
  // least one delta unit, sent in a cycle.
  std::vector<std::uint8_t> key_unit;
  std::vector<std::vector<std::uint8_t>> delta_units;

  // Configured as a browser would be: the receiver's encoder factory lists
  // H.264 too (so its receive-only video stream has a send codec to take its
  // feedback settings from). Otherwise the receiver only decodes, as the
  // engine's Player.
  bool receiver_encodes = false;
  // The receiver's decoder holds one picture of the pair's size while it is
  // registered, and every decoded frame holds a reference to it for as long
  // as the library holds the frame, as a host decoder's records hold the
  // picture they carry (the engine bench's instant decoder hands out one such
  // standing picture). Otherwise decoded frames carry no pixels.
  bool decoder_pictures = false;
  // Each unit is filled up (with H.264 filler data) to the library's target
  // for one picture, so the sent rate follows the rates as a real encoder's.
  bool fill_to_target = false;
  // Optional: the sender's transports report to this log (its transport-wide
  // sequence numbers are noted once negotiated).
  std::shared_ptr<orv::webrtc_library_test::FeedbackLog> sender_feedback;
  // Optional: a TURN server ("turn:ADDRESS:PORT?transport=udp") with its
  // user and password; with one, both peers use relay candidates only.
  std::string turn_url, turn_user, turn_password;
  // Optional: run the given work (a peer's start, which starts its threads)
  // where that peer is to live, e.g. inside a network namespace.
  std::function<void(const std::function<void()>&)> in_sender;
  std::function<void(const std::function<void()>&)> in_receiver;
};

// Observation points, called on the library's threads named; they must not
// block.
struct PlainVideoProbes {
  // The sender's encoder queue: picture `number` is handed to the encoder.
  std::function<void(std::uint32_t number)> encoding;
  // The sender's encoder queue: the tagged unit of picture `number` is about
  // to be handed to the library's encoded-image callback.
  std::function<void(std::uint32_t number)> handed;
  // The receiver's decoding thread: a unit is handed to the decoder.
  std::function<void(std::uint32_t rtp_timestamp, const std::uint8_t* data, std::size_t size)> decoding;
  // The receiver's render path: the track's sink is given a frame.
  std::function<void(std::uint32_t rtp_timestamp)> shown;
};

class PlainVideoPair {
 public:
  PlainVideoPair(PlainVideoSetup setup, PlainVideoProbes probes);
  ~PlainVideoPair();
  PlainVideoPair(const PlainVideoPair&) = delete;
  PlainVideoPair& operator=(const PlainVideoPair&) = delete;

  // Makes both peers and the video transceivers, negotiates (the receiver
  // offers), applies the sending policy, waits up to 20 s for both to be
  // connected and starts the estimate. False on failure (the reason is
  // printed to stderr). Call once, before submit().
  bool start();

  // One feed thread: picture `number` with capture time `timestamp_us`
  // (rtc::TimeMicros clock) into the sender's source. With a `picture`, its
  // frame holds that host picture (a reference) for as long as the library
  // holds the frame, as the engine's native frames hold theirs; without, the
  // frame carries no pixels.
  void submit(std::uint32_t number, std::int64_t timestamp_us, PictureRef picture = {});

  // The library's latest total target for the sender's encoder, bit/s.
  unsigned encoder_target_bps() const;
  // Units sent without a tag (their picture carried no number).
  std::uint64_t untagged() const;
  // The sender's bandwidth estimate ("availableOutgoingBitrate" of the
  // selected candidate pair), bit/s; 0 when the report has none.
  double available_outgoing_bps();
  // The sender's local description (after start()).
  std::string sender_description();

 private:
  class Peers;
  std::unique_ptr<Peers> peers_;
};

}  // namespace orv::test
