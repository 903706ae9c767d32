// Binding and the bootstrap exchange: checking the bind text, the "bound"
// digests on the bootstrap stream, the Player's re-offer and the readiness
// tests that lead to media.
#include "binding.h"
#include "failure.h"
#include "orv/internet/canonical.h"
#include "orv/internet/nesting.h"
#include "peer.h"
#include "rtc_base/helpers.h"
#include "sdp_text.h"
#include "stream_rules.h"

namespace orv::internet::webrtc {
namespace {

// Joins the host's bind text with the digest the other side sends on the bootstrap stream, and
// opens media once both agree. The two may come in either order: bind and bootstrap_received each
// store their half and call bootstrap_bound, which sends this side's digest, compares the two and
// makes the Player's re-offer. media_ready then returns quietly while a condition is still pending
// and raises on a mismatch or lost permission.
constexpr std::size_t max_bootstrap_message = 512;

// Raises for a missing description, so a comparison never runs on an absent fingerprint.
std::string fingerprint_of(const ::webrtc::SessionDescriptionInterface* description) {
  std::string sdp;
  if (description == nullptr || !description->ToString(&sdp)) fail("RTC_DTLS_BINDING");
  return fingerprint(sdp);
}

std::string random_stream_id() {
  std::string id;
  if (!rtc::CreateRandomString(32, "0123456789abcdef", &id)) fail("RTC_CHANNEL_CREATE");
  return id;
}

}  // namespace

void Peer::bind(const std::string& text) {
  // Both descriptions must exist, because the binding is checked against the fingerprints they
  // carry.
  const bool described = connection_ != nullptr && connection_->local_description() != nullptr &&
                         connection_->remote_description() != nullptr;
  if (native_.load() || draining_ || binding_ || !described) fail("RTC_NATIVE_ATTESTATION");
  {
    // The scope ends with this block, so the gate counts the host's verification but not the steps
    // after it.
    const HostCallScope scope(host_handle(), *gate_);
    if (!scope.admitted() ||
        callbacks_.verify_binding(callbacks_.user, text.c_str(), static_cast<unsigned>(text.size())) != 1) {
      fail("RTC_NATIVE_ATTESTATION");
    }
  }
  // No member has changed up to here, so a text that fails this check leaves the peer unbound.
  auto checked = check_binding(text, config_, fingerprint_of(connection_->local_description()),
                               fingerprint_of(connection_->remote_description()));
  // The binding's media goes to both codec bridges; the fence starts epoch 1.
  encoder_bridge_->set_media(checked.media);
  decoder_bridge_->set_media(checked.media);
  fence_->begin(decoder_bridge_->epoch());
  input_granted_ = checked.input_granted;
  binding_ = std::move(checked);
  recovery_.emplace(deadline_, /*restarts_ice=*/!config_.is_host(), /*no_recovery=*/input_granted_ && config_.android_tv(),
                    /*capture_on_resume=*/input_granted_);
  // Set after binding_ and recovery_ are in place, because native_allowed and the bootstrap steps
  // take this flag as proof of a bound peer.
  native_ = true;
  if (closed_.load() || expired() || !permitted()) fail("RTC_NATIVE_PERMISSION");
  recovery_->arm();
  // Media needs a negotiation newer than any seen at binding: epochs 1 and 2 give 3. The widening
  // comes before the addition, so the largest int does not overflow.
  media_negotiation_epoch_ = std::int64_t{std::max(local_epoch_, remote_epoch_)} + 1;
  prepare_media();
  emit({{"event", "bound"},
        {"binding_digest", binding_->digest},
        {"media_negotiation_epoch", media_negotiation_epoch_}});
  // The other side's digest may already be stored, in which case this call carries the exchange
  // on.
  bootstrap_bound();
}

// Precondition: binding_ is set, since it is dereferenced without a test.
bool Peer::bound_identity_holds(const std::string& local_fingerprint, const std::string& remote_fingerprint) const {
  return fingerprints_match(binding_->identity, config_.is_host(), local_fingerprint, remote_fingerprint);
}

void Peer::bootstrap_received(const Channel::Bytes& bytes) {
  const std::string message(bytes.begin(), bytes.end());
  // Nesting is bounded before the text reaches the parser.
  if (!nested_within(message)) fail("RTC_BOOTSTRAP_BINDING");
  const auto digest = bound_digest(message);
  if (digest.empty()) {  // every other operation belongs to the media boundary
    boundary_message(nlohmann::json::parse(message));
    return;
  }
  // The other side may repeat its digest but not change it. It may also arrive before bind, and is
  // then held until bootstrap_bound can compare it.
  if (!peer_binding_digest_.empty() && peer_binding_digest_ != digest) fail("RTC_BOOTSTRAP_BINDING");
  peer_binding_digest_ = digest;
  bootstrap_bound();
}

// Runs again at each new step of the exchange; bound_sent_ and reoffer_made_ keep a repeated pass
// from sending the digest or the offer twice.
void Peer::bootstrap_bound() {
  if (!native_.load() || !binding_) return;
  const auto bootstrap = channels_.find(config_.attempt_id());
  if (bootstrap != channels_.end() && bootstrap->second->closed) fail("RTC_BOOTSTRAP_NOT_READY");
  // A binding may come before the bootstrap stream is open, or on the Host
  // before it has even arrived (over a lossy link its channel opens late):
  // the stream's opening runs this again.
  if (bootstrap == channels_.end() || !bootstrap->second->open.load()) return;
  if (!bound_sent_) {
    const auto text = canonical({{"op", "bound"}, {"binding_digest", binding_->digest}});
    if (write(config_.attempt_id(), text.data(), static_cast<unsigned>(text.size())) != 1) {
      fail("RTC_BOOTSTRAP_BLOCKED");
    }
    // Marked only after the write was accepted, so the mark never stands for a digest that was not
    // queued.
    bound_sent_ = true;
  }
  if (peer_binding_digest_.empty()) return;
  // Compared before the re-offer, so the Player starts no new negotiation with a side bound to
  // something else.
  if (peer_binding_digest_ != binding_->digest) fail("RTC_BOOTSTRAP_BINDING");
  if (!config_.is_host() && !reoffer_made_) {
    reoffer_made_ = true;
    if (input_granted_ && config_.android_tv()) {
      open("input", random_stream_id());
      open("input-ordered", random_stream_id());
    }
    offer(false);
  }
  media_ready();
}

void Peer::bootstrap_message(nlohmann::json operation) {
  if (closed_.load() || !native_.load() || expired() || !permitted() || !binding_) {
    fail("RTC_BOOTSTRAP_PERMISSION");
  }
  // Stamps the digest over any value the caller supplied, tying the message to this binding.
  operation["binding_digest"] = binding_->digest;
  const auto text = canonical(operation);
  // The limit applies to the finished text, digest included.
  if (text.size() > max_bootstrap_message ||
      write(config_.attempt_id(), text.data(), static_cast<unsigned>(text.size())) != 1) {
    fail("RTC_BOOTSTRAP_BLOCKED");
  }
}

bool Peer::required_channels_ready() {
  const auto bootstrap = channels_.find(config_.attempt_id());
  if (bootstrap == channels_.end()) return false;
  const auto& channel = *bootstrap->second;
  if (!channel.metadata_accepted || !channel.open.load() || channel.closed ||
      channel.data_channel().state() != Channel::State::kOpen) {
    return false;
  }
  if (local_pending_ || remote_pending_ || exchange_open_) return false;
  if (connection_->signaling_state() != ::webrtc::PeerConnectionInterface::kStable) return false;
  // If binding set the required epoch to 2, then 1 and 1 or 2 and 1 are not ready, while 2 and 2
  // are.
  return local_epoch_ == remote_epoch_ && local_epoch_ >= media_negotiation_epoch_;
}

void Peer::media_ready() {
  // The effects_ test makes later calls harmless once media is active.
  if (!native_.load() || !media_prepared_ || effects_.load() || !ice_connected_.load()) return;
  if (!recovery_ || recovery_->state() != RecoveryRecord::State::armed || !required_channels_ready() ||
      peer_binding_digest_ != binding_->digest) {
    return;
  }
  if (!native_allowed_quietly()) fail("RTC_NATIVE_PERMISSION");
  // Checked again because the negotiation after binding may have replaced the descriptions that
  // bind examined.
  if (!fingerprints_match(binding_->identity, config_.is_host(), fingerprint_of(connection_->local_description()),
                          fingerprint_of(connection_->remote_description()))) {
    fail("RTC_MEDIA_BINDING");
  }
  fence_codecs();
  if (config_.is_host()) apply_sending_policy();
  // Permission and deadline are tested again after the codec steps, as either may have lapsed
  // meanwhile. This must precede continuous_, which switches the deadline off.
  if (!native_allowed_quietly() || !recovery_->before_deadline(Clock::now())) {
    recovery_->end();
    fail("RTC_NATIVE_PERMISSION");
  }
  recovery_->continuous();
  continuous_ = true;
  // Activation comes before the event, so if it raises, the host is not told that media is ready.
  activate_media();
  emit({{"event", "media_ready"},
        {"binding_digest", binding_->digest},
        {"transport_epoch", binding_->identity.transport_epoch},
        {"media_epoch", decoder_bridge_->epoch()}});
}

}  // namespace orv::internet::webrtc
