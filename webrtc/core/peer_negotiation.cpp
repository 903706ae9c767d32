// Offers, answers and ICE candidates, tagged with negotiation epochs.
#include <limits>

#include "api/make_ref_counted.h"
#include "failure.h"
#include "library_observers.h"
#include "p2p/base/port.h"
#include "peer.h"
#include "sdp_text.h"

namespace orv::internet::webrtc {
namespace {

// Runs offer/answer rounds in which only the non-host side offers and only the host answers, each
// round marked by an integer epoch. A round goes from offer() or description() through library
// observers to created(), local_set() and remote_set(), and the results leave as emitted events.
// Candidates from either side wait in a queue until the description they belong to is in place.
// The pending flags and exchange_open_ keep rounds from overlapping, and ICE and DTLS state
// changes are passed to the peer's own steps before they act. The code relies on fail() not
// returning, while finish() needs an explicit return after it.
std::string sdp_of(const ::webrtc::SessionDescriptionInterface* description) {
  if (description == nullptr) fail("RTC_DESCRIPTION_MISSING");
  std::string sdp;
  if (!description->ToString(&sdp)) fail("RTC_DESCRIPTION_MISSING");
  return sdp;
}

}  // namespace

void Peer::offer(bool restart) {
  // exchange_open_ stays set from here until remote_set() has applied the answer, so a second
  // offer cannot start inside an unfinished round.
  if (config_.is_host() || local_pending_ || remote_pending_ || exchange_open_ || connection_ == nullptr) {
    fail("RTC_NEGOTIATION_ROLE");
  }
  if (restart) {
    // An ICE restart asks again whether the session is still entitled to run, since it comes in
    // the middle of a session.
    if (closed_.load() || !native_.load() || expired() || !permitted()) fail("RTC_NOT_AUTHORIZED");
    connection_->RestartIce();
  }
  // Tested before the increment, because overflowing a signed int is undefined behaviour.
  if (local_epoch_ == std::numeric_limits<int>::max()) fail("RTC_EPOCH_LIMIT");
  ++local_epoch_;
  exchange_open_ = true;
  // The observer carries the epoch just raised, so its result can be matched to this round, and it
  // holds the peer weakly, so a late result does not keep the peer alive.
  connection_->CreateOffer(rtc::make_ref_counted<CreatedObserver>(weak_from_this(), local_epoch_).get(),
                           ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
}

// Takes both offers and answers. An offer arrives with the current local epoch; an answer arrives
// with the offer's epoch, which may be ahead. With local 2 and remote 3, an answer for 3 passes
// and lifts the local epoch to 3, while a result for 2 is refused as stale.
void Peer::created(std::unique_ptr<::webrtc::SessionDescriptionInterface> description, int epoch) {
  if (description == nullptr || epoch < local_epoch_ || epoch < remote_epoch_) fail("RTC_STALE_DESCRIPTION");
  local_epoch_ = epoch;
  local_pending_ = true;
  connection_->SetLocalDescription(std::move(description),
                                   rtc::make_ref_counted<LocalSetObserver>(weak_from_this(), epoch));
}

void Peer::local_set(bool ok, int epoch) {
  // Cleared first, since publish_candidates() below sends nothing while a local description is
  // pending.
  local_pending_ = false;
  if (!ok || epoch != local_epoch_) {
    finish("RTC_LOCAL_DESCRIPTION_FAILED");
    return;
  }
  // The host's local description is the answer, which ends its round. The offering side stays open
  // until that answer is applied in remote_set().
  if (config_.is_host()) exchange_open_ = false;
  described_epoch_ = epoch;
  const auto* local = connection_->local_description();
  const auto sdp = sdp_of(local);
  // After binding, both certificate fingerprints must still match the bound ones. A renegotiation
  // that changes either ends the session before its description is announced.
  if (binding_ && !bound_identity_holds(fingerprint(sdp), fingerprint(sdp_of(connection_->remote_description())))) {
    finish("RTC_DTLS_IDENTITY_CHANGED");
    return;
  }
  // The description goes out ahead of publish_candidates(), so candidates of this epoch follow the
  // description they refer to. The fingerprint is taken from the full SDP, not from the rewritten
  // local form.
  emit({{"event", "description"},
        {"type", ::webrtc::SdpTypeToString(local->GetType())},
        {"sdp", config_.local() ? local_trickle_sdp(sdp) : sdp},
        {"negotiation_epoch", epoch},
        {"dtls_sha256", fingerprint(sdp)}});
  publish_candidates();
  media_ready();
}

void Peer::description(const std::string& type, const std::string& sdp, int epoch) {
  // In local mode the text must already be in the form local_trickle_sdp() yields: if rewriting
  // would change anything, it is refused.
  if (config_.local() && sdp != local_trickle_sdp(sdp)) fail("RTC_LOCAL_SDP");
  if (type != "offer" && type != "answer") fail("RTC_REMOTE_DESCRIPTION");
  const bool is_offer = type == "offer";
  // The host accepts only offers and the other side only answers. An offer must be newer than the
  // last one, so after epoch 2 the host refuses 2 and takes 3, or 5; an answer must carry exactly
  // the local epoch.
  if (epoch < 1 || is_offer == !config_.is_host() || remote_pending_ || (!is_offer && epoch != local_epoch_) ||
      (is_offer && (exchange_open_ || epoch <= remote_epoch_))) {
    fail("RTC_REMOTE_DESCRIPTION");
  }
  if (!native_.load() && has_media_section(sdp)) fail("RTC_MEDIA_BEFORE_CONSENT");
  auto parsed = ::webrtc::CreateSessionDescription(is_offer ? ::webrtc::SdpType::kOffer : ::webrtc::SdpType::kAnswer,
                                                   sdp, nullptr);
  if (parsed == nullptr) fail("RTC_REMOTE_DESCRIPTION");
  // Read from the parsed description written back to text, so the certificate compared is the one
  // that would be applied.
  const auto remote_fingerprint = fingerprint(sdp_of(parsed.get()));
  // A remote description that names another certificate is refused; the
  // session then ends as for any failed operation.
  if (binding_ && !bound_identity_holds(fingerprint(sdp_of(connection_->local_description())), remote_fingerprint)) {
    fail("RTC_DTLS_IDENTITY_CHANGED");
  }
  // State changes only after every check has passed, so a refused description leaves the epochs
  // and flags as they were.
  remote_epoch_ = epoch;
  remote_pending_ = true;
  exchange_open_ = true;
  connection_->SetRemoteDescription(std::move(parsed),
                                    rtc::make_ref_counted<RemoteSetObserver>(weak_from_this(), is_offer, epoch));
}

void Peer::remote_set(bool ok, bool is_offer, int epoch) {
  remote_pending_ = false;
  if (!ok || epoch != remote_epoch_) {
    finish("RTC_REMOTE_DESCRIPTION_FAILED");
    return;
  }
  // The queue is emptied before the replay because candidate() may push an entry back, for
  // instance one for the next epoch. With remote_pending_ already cleared, entries of this epoch
  // go straight to the connection and older ones are dropped.
  auto queued = std::move(queued_remote_candidates_);
  queued_remote_candidates_.clear();
  for (const auto& entry : queued) {
    candidate(entry["mid"], entry["mline"], entry["candidate"], entry["epoch"]);
  }
  if (is_offer) {
    // The answer reuses the offer's epoch, which is how the offering side recognises it.
    connection_->CreateAnswer(rtc::make_ref_counted<CreatedObserver>(weak_from_this(), epoch).get(),
                              ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  } else {
    exchange_open_ = false;
    if (recovery_) recovery_->answer_applied(Clock::now());
    media_ready();
  }
}

void Peer::candidate(const std::string& mid, int mline, const std::string& text, int epoch) {
  const int current = remote_epoch_;
  if (epoch < current) return;  // stale: dropped silently
  // One epoch ahead is allowed, as a candidate may overtake its description. With current 2, epoch
  // 1 was dropped above, 2 and 3 go on and 4 fails. The sum is made in 64 bits so that it cannot
  // overflow at the largest int.
  if (mline < 0 || mline > 16 || epoch < 1 || std::int64_t{epoch} > std::int64_t{current} + 1 || mid.empty() ||
      mid.size() > 64 ||
      text.size() > 8192) {
    fail("RTC_CANDIDATE");
  }
  // Applied directly only when the description of this same epoch is in place; otherwise the
  // candidate is queued for remote_set() to replay.
  if (epoch == current && !remote_pending_ && connection_->remote_description() != nullptr) {
    std::unique_ptr<::webrtc::IceCandidateInterface> parsed(::webrtc::CreateIceCandidate(mid, mline, text, nullptr));
    if (parsed == nullptr || !local_candidate(parsed->candidate(), false) ||
        !connection_->AddIceCandidate(parsed.get())) {
      fail("RTC_CANDIDATE");
    }
    return;
  }
  if (queued_remote_candidates_.size() >= max_candidates) fail("RTC_CANDIDATE_LIMIT");
  queued_remote_candidates_.push_back({{"mid", mid}, {"mline", mline}, {"candidate", text}, {"epoch", epoch}});
}

bool Peer::local_candidate(const cricket::Candidate& candidate, bool own_side) const {
  // Outside local mode every candidate passes. In local mode only UDP host candidates with an
  // address listed for the given side do, and the same test serves gathered and received ones.
  if (!config_.local()) return true;
  return candidate.protocol() == "udp" && candidate.type() == cricket::LOCAL_PORT_TYPE &&
         config_.listed_address(candidate.address().ipaddr().ToString(), own_side);
}

void Peer::OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) {
  if (candidate == nullptr || !local_candidate(candidate->candidate(), true)) return;
  std::string text;
  if (!candidate->ToString(&text)) return;
  // The values are copied out because the library owns the candidate only for this call. The ufrag
  // travels along so that publish_candidates() can tell ICE generations apart.
  nlohmann::json entry = {{"candidate", text},
                          {"mid", candidate->sdp_mid()},
                          {"mline", candidate->sdp_mline_index()},
                          {"ufrag", candidate->candidate().username()}};
  post(text.size(), [entry = std::move(entry)](Peer& peer) mutable { peer.gathered(std::move(entry)); });
}

void Peer::gathered(nlohmann::json entry) {
  if (pending_local_candidates_.size() >= max_candidates) fail("RTC_CANDIDATE_LIMIT");
  pending_local_candidates_.push_back(std::move(entry));
  publish_candidates();
}

void Peer::publish_candidates() {
  // Entries stay queued until a local description has been set and announced; local_set() calls
  // here again at that point.
  if (local_pending_ || described_epoch_ == 0 || connection_->local_description() == nullptr) return;
  const auto ufrags = ufrags_by_mid(sdp_of(connection_->local_description()));
  auto pending = std::move(pending_local_candidates_);
  pending_local_candidates_.clear();
  for (auto& entry : pending) {
    const auto it = ufrags.find(entry["mid"].get<std::string>());
    // An entry that fails to match is discarded, not queued again.
    if (it == ufrags.end() || entry["ufrag"] != it->second) continue;  // an earlier ICE generation, or unknown mid
    entry.erase("ufrag");
    entry["event"] = "candidate";
    entry["negotiation_epoch"] = described_epoch_;
    emit(entry);
  }
}

void Peer::OnStandardizedIceConnectionChange(::webrtc::PeerConnectionInterface::IceConnectionState state) {
  notify([state](Peer& peer) { peer.ice_state(state); });
}

void Peer::OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState state) {
  notify([state](Peer& peer) { peer.connection_state(state); });
}

void Peer::ice_state(::webrtc::PeerConnectionInterface::IceConnectionState state) {
  using State = ::webrtc::PeerConnectionInterface::IceConnectionState;
  // Stored before the calls below, since maybe_recovered() tests it.
  ice_connected_ = state == State::kIceConnectionConnected || state == State::kIceConnectionCompleted;
  if (state == State::kIceConnectionClosed) {
    finish("ICE_CLOSED");
    return;
  }
  if (ice_connected_.load()) {
    maybe_recovered();
    media_ready();
    return;
  }
  // Once bound, a lost connection is media recovery's to handle.
  if (state == State::kIceConnectionFailed || state == State::kIceConnectionDisconnected) {
    connectivity_lost(/*failed=*/state == State::kIceConnectionFailed);
  }
}

void Peer::connection_state(::webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using State = ::webrtc::PeerConnectionInterface::PeerConnectionState;
  // The combined state also fails when ICE alone does, so the DTLS transport is asked before the
  // session is ended for it.
  if (state == State::kFailed) check_dtls();
  if (state == State::kClosed) finish("RTC_CLOSED");
}

void Peer::dtls_state_changed() {
  try {
    post(0, [](Peer& peer) { peer.check_dtls(); });
  } catch (...) {
    // Posting never throws in practice; a lost check waits for the next change.
  }
}

void Peer::check_dtls() {
  if (closed_.load() || connection_ == nullptr || dtls_check_in_flight_) return;
  auto sctp = connection_->GetSctpTransport();
  if (sctp == nullptr) return;
  // Set only once a transport exists, so the early returns above cannot leave the mark set with no
  // check running.
  dtls_check_in_flight_ = true;
  // The SCTP transport is not wrapped for other threads: its DTLS transport is
  // read on the network thread, and the answer comes back by posting.
  network_thread_->PostTask([weak = weak_from_this(), sctp = std::move(sctp)] {
    const auto dtls = sctp->dtls_transport();
    // A missing DTLS transport does not count as a failure.
    const bool failed = dtls != nullptr && dtls->Information().state() == ::webrtc::DtlsTransportState::kFailed;
    if (const auto self = weak.lock()) self->dtls_checked(failed);
  });
}

void Peer::dtls_checked(bool failed) {
  std::lock_guard lock(shutdown_mutex_);
  if (closed_.load()) return;
  // Outside the queue's budget (at most one check is in flight): a full
  // queue must not leave the in-flight mark set for ever.
  post_unbudgeted(
      [failed](Peer& peer) {
        // Cleared here, in a step of the peer, rather than on the network thread that brought the
        // answer.
        peer.dtls_check_in_flight_ = false;
        if (failed && !peer.closed_.load()) peer.finish("DTLS_FAILED");
      },
      std::chrono::milliseconds(0));
}

}  // namespace orv::internet::webrtc
