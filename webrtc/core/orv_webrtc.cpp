// The C boundary of the peer engine: the exports, the handle lookup and the
// exception fence. No exception leaves this file.
#include "orv/internet/nesting.h"
#include "orv_webrtc.h"

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "deferred_shutdown.h"
#include "media/host_call_gate.h"
#include "orv/internet/readers.h"
#include "orv/internet/role.h"
#include "peer.h"
#include "registry.h"
#include "rtc_base/time_utils.h"

namespace {

using orv::internet::webrtc::bounded;
using orv::internet::webrtc::DeferredShutdown;
using orv::internet::webrtc::Peer;
using orv::internet::webrtc::Registry;

constexpr int abi_version = 3;
constexpr int connection_modes = 3;  // "internet" and "local"
constexpr int codec_mask = 0x10A;    // bits 1, 3 and 8

// The handle is a number used as a registry key and is not dereferenced. The returned shared_ptr
// keeps the peer alive for the whole export, even if another thread destroys the handle meanwhile.
std::shared_ptr<Peer> lookup(void* handle) {
  return Registry::instance().find(reinterpret_cast<std::uintptr_t>(handle));
}

// Runs `body` and turns any exception into `on_error`.
template <typename Result, typename Body>
Result fenced(Result on_error, Body&& body) noexcept {
  // Built outside the try, so it covers the body and the catch alike. on_error also fixes the
  // result type: -1 gives int, whereas nullptr would deduce nullptr_t, hence the explicit
  // fenced<void*> in orv_webrtc_create.
  const orv::internet::webrtc::HostExportScope inside_export;
  try {
    return body();
  } catch (...) {
    return on_error;
  }
}

// Posts one operation; 1 queued, 0 refused by the queue or a closed peer.
int posted(Peer& peer, std::uint64_t charged_bytes, orv::internet::webrtc::Operation operation) {
  return peer.post(charged_bytes, std::move(operation)) ? 1 : 0;
}

}  // namespace

extern "C" {

int orv_webrtc_abi(void) { return abi_version; }
int orv_webrtc_connection_modes(void) { return connection_modes; }
int orv_webrtc_contract_revision(void) { return orv::internet::contract_revision; }
int orv_webrtc_codec_mask(void) { return codec_mask; }
int64_t orv_webrtc_now_us(void) { return rtc::TimeMicros(); }

void* orv_webrtc_create(const char* config, unsigned len, orv_webrtc_callbacks callbacks,
                        orv_webrtc_video_backend encoder, orv_webrtc_decoder_backend decoder) {
  return fenced<void*>(nullptr, [&]() -> void* {
    // Length and nesting are checked on the raw text before any JSON tree is built; a length of
    // 16384 passes, 16385 gives null.
    if (config == nullptr || len < 1 || len > 16384) return nullptr;
    if (!orv::internet::nested_within({config, len})) return nullptr;
    auto parsed = nlohmann::json::parse(config, config + len, nullptr, /*allow_exceptions=*/false,
                                        /*ignore_comments=*/false);
    if (parsed.is_discarded()) return nullptr;
    auto& registry = Registry::instance();
    const auto handle = registry.take_handle();
    if (!handle) return nullptr;
    auto peer = std::make_shared<Peer>(std::move(parsed), callbacks, encoder, decoder, *handle);
    // Registered before initialize, so the handle already resolves while initialization runs. If
    // the insert is refused, the peer is dropped without having been initialized.
    if (!registry.insert(*handle, peer)) return nullptr;
    try {
      peer->initialize();
    } catch (...) {
      // The outer fence would also return null but leave the handle registered, so the failure is
      // caught here. Removing first keeps new lookups from reaching a peer that is shutting down.
      registry.remove(*handle);
      peer->shutdown();
      return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(*handle));
  });
}

int orv_webrtc_offer(void* handle, unsigned restart) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    if (peer == nullptr || restart > 1) return -1;
    const bool queued = peer->post(0, [restart](Peer& p) { p.offer(restart == 1); });
    // A refused post gives -1 here, not the 0 that posted returns for other queued operations. The
    // 1 means only queued: the offer is made when the operation runs.
    return queued ? 1 : -1;
  });
}

int orv_webrtc_description(void* handle, const char* type, const char* sdp, int epoch) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    if (peer == nullptr) return -1;
    // The strings are copied because the operation may run after this call has returned, when the
    // caller's buffers may be gone.
    auto type_text = bounded(type, 16);
    auto sdp_text = bounded(sdp, peer->config().local() ? 131072 : 65536);
    // Read before the call: sdp_text is moved into the lambda there, and C++ does not fix the
    // order in which arguments are evaluated.
    const auto charged = sdp_text.size();
    return posted(*peer, charged, [type_text = std::move(type_text), sdp_text = std::move(sdp_text), epoch](Peer& p) {
      p.description(type_text, sdp_text, epoch);
    });
  });
}

int orv_webrtc_candidate(void* handle, const char* mid, int mline, const char* candidate, int epoch) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    if (peer == nullptr) return -1;
    auto mid_text = bounded(mid, 64);
    auto candidate_text = bounded(candidate, 8192);
    // Only the candidate text is charged to the queue: with a 4-byte mid and a 100-byte candidate
    // the charge is 100.
    const auto charged = candidate_text.size();
    return posted(*peer, charged,
                  [mid_text = std::move(mid_text), mline, candidate_text = std::move(candidate_text), epoch](Peer& p) {
                    p.candidate(mid_text, mline, candidate_text, epoch);
                  });
  });
}

int orv_webrtc_open(void* handle, const char* kind, const char* id) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    if (peer == nullptr) return -1;
    auto kind_text = bounded(kind, 32);
    auto id_text = bounded(id, 32);
    return posted(*peer, 0, [kind_text = std::move(kind_text), id_text = std::move(id_text)](Peer& p) {
      p.open(kind_text, id_text);
    });
  });
}

int orv_webrtc_close_stream(void* handle, const char* id) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    if (peer == nullptr) return -1;
    auto id_text = bounded(id, 32);
    return posted(*peer, 0, [id_text = std::move(id_text)](Peer& p) { p.close_stream(id_text); });
  });
}

int orv_webrtc_bind(void* handle, const char* binding, unsigned len) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    if (peer == nullptr || binding == nullptr || len < 1 || len > 16384) return -1;
    // The length comes from the caller, so the text need not end in a zero byte. Its contents are
    // not checked here, so a 1 does not mean that the binding was accepted.
    std::string text(binding, len);
    return posted(*peer, len, [text = std::move(text)](Peer& p) { p.bind(text); });
  });
}

int orv_webrtc_write(void* handle, const char* id, const void* data, unsigned len) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    if (peer == nullptr) return -1;
    // Called directly instead of being posted, so the caller gets write's own result.
    return peer->write(bounded(id, 32), data, len);
  });
}

int orv_webrtc_input(void* handle, const void* packet, unsigned len) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    return peer == nullptr ? -1 : peer->input(packet, len);
  });
}

int orv_webrtc_note_input(void* handle, uint64_t sequence, uint32_t epoch) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    // An unknown handle gives 0 here, where the queued operations give -1; an exception still
    // gives -1.
    return peer != nullptr && peer->note_input(sequence, epoch) ? 1 : 0;
  });
}

int orv_webrtc_video(void* handle, const orv_webrtc_frame* frame) {
  return fenced(-1, [&] {
    // A null frame returns 0 before the lookup, the same answer as for an unknown handle or a
    // refused frame.
    if (frame == nullptr) return 0;
    const auto peer = lookup(handle);
    return peer != nullptr && peer->video(*frame) ? 1 : 0;
  });
}

int orv_webrtc_encoded_frame(void* handle, const orv_webrtc_encoded* unit) {
  return fenced(-1, [&] {
    if (unit == nullptr) return 0;
    const auto peer = lookup(handle);
    return peer != nullptr && peer->encoded_frame(*unit) ? 1 : 0;
  });
}

int orv_webrtc_drop_encoded(void* handle, unsigned rtp_timestamp, unsigned epoch) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    return peer != nullptr && peer->drop_encoded(rtp_timestamp, epoch) ? 1 : 0;
  });
}

int orv_webrtc_decoded_frame(void* handle, const orv_webrtc_frame* frame) {
  return fenced(-1, [&] {
    if (frame == nullptr) return 0;
    const auto peer = lookup(handle);
    return peer != nullptr && peer->decoded_frame(*frame) ? 1 : 0;
  });
}

int orv_webrtc_audio(void* handle, const int16_t* pcm, unsigned frames, int64_t timestamp) {
  return fenced(-1, [&] {
    const auto peer = lookup(handle);
    return peer == nullptr ? -1 : peer->audio(pcm, frames, timestamp);
  });
}

void orv_webrtc_cancel(void* handle) {
  // The 0 only gives fenced a result type; the caller gets nothing back. The peer stays
  // registered, so destroy is still needed.
  fenced(0, [&] {
    if (const auto peer = lookup(handle)) peer->cancel();
    return 0;
  });
}

void orv_webrtc_destroy(void* handle) {
  fenced(0, [&] {
    // Taking the handle out of the registry first means later exports cannot find the peer, while
    // calls already under way keep their own shared_ptr. A handle that yields no peer is ignored.
    auto peer = Registry::instance().remove(reinterpret_cast<std::uintptr_t>(handle));
    if (peer == nullptr) return 0;
    if (peer->on_own_thread()) {
      // Called from a callback on one of the peer's own threads: the peer is
      // closed and calls the host no more from now on, but its threads cannot
      // wait for themselves, so they are stopped from another thread.
      peer->shutdown();
      // shutdown is called twice on this path, here and again on the worker. Moving the pointer
      // leaves no reference in this frame, so the peer is not destroyed by this function returning
      // on its own thread.
      DeferredShutdown::instance().hand_over(std::move(peer));
    } else {
      peer->shutdown();
    }
    return 0;
  });
}

}  // extern "C"
