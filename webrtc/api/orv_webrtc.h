/*
 * The C interface of liborv_webrtc, the peer engine.  #include <orv/orv_webrtc.h>
 *
 * One peer is one WebRTC session between a Host and a Player. The host
 * application creates it with a JSON configuration, hands it the other side's
 * descriptions and candidates, and learns everything through JSON events on
 * `on_event`. Exports answer 1 for accepted, 0 for refused and -1 for invalid
 * arguments, unknown handles or internal errors (null from a create). No
 * error leaves an export any other way, and a failed create gives no reason.
 * Every text is copied; texts given to callbacks live only for the call.
 *
 * Handles. A peer is named by the opaque `void*` that orv_webrtc_create
 * returns: 1, 2, 3, ... in creation order, never reused within a process, at
 * most 16 peers alive at once. It is valid until orv_webrtc_destroy; after
 * that every export treats it as unknown.
 *
 * Threads. Exports may be called from any thread, concurrently. Each peer
 * runs a network thread and a peer thread; every state change of the session
 * happens on the peer thread in the order it was posted. The posting exports
 * queue at most 256 tasks and 4 MiB of text per peer.
 *
 * Events. Every event is one compact JSON object (keys in ascending byte
 * order, non-ASCII as UTF-8) with an "event" member, delivered to on_event on
 * the peer thread: "description", "candidate" (relay to the other side),
 * "ready", "route", "stats", "bound", "media_ready", "stream_open",
 * "stream_closed", "input_released", "media_ended", "recovering",
 * "reconnecting", "recovered", and last "closed" {"reason"}, exactly once.
 * docs/host-application.md walks through one session in call order.
 *
 * This header compiles as C (C11) and as C++.
 */
#ifndef ORV_WEBRTC_H
#define ORV_WEBRTC_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORV_WEBRTC_EXPORT __attribute__((visibility("default")))
#else
#define ORV_WEBRTC_EXPORT
#endif

#ifdef __cplusplus
#define ORV_WEBRTC_STATIC_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define ORV_WEBRTC_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* One raw picture owned by the host; the engine never touches its pixels.
 * Passed by pointer and copied by value: the record itself need only live for
 * the call; the picture lives until `release`. */
typedef struct orv_webrtc_frame {
  void* handle;            /* host picture, never dereferenced; not null */
  uint32_t width;          /* pixels; equals the session's media width */
  uint32_t height;         /* pixels; equals the session's media height */
  int64_t timestamp_us;    /* orv_webrtc_now_us clock */
  uint32_t rtp_timestamp;  /* 90 kHz */
  /* 4 bytes of alignment padding */
  void* user;                 /* passed to retain and release */
  void (*retain)(void* user);  /* once, when the engine wraps the picture */
  void (*release)(void* user); /* once, when the engine drops its wrapper; any thread */
  uint32_t epoch;             /* media epoch: stamped by the engine on submission, checked on return */
  /* 4 bytes of alignment padding */
} orv_webrtc_frame;

/* One encoded access unit; the engine copies the bitstream before returning,
 * so record and bitstream need only live for the call. */
typedef struct orv_webrtc_encoded {
  const void* data;       /* not null */
  uint32_t size;          /* 1 .. 16,777,216 bytes */
  uint32_t rtp_timestamp; /* 90 kHz */
  int64_t timestamp_us;   /* capture (encoder side) or render (decoder side) time */
  uint32_t keyframe;      /* nonzero for a key frame */
  uint32_t epoch;         /* media epoch */
} orv_webrtc_encoded;

/* The host's callbacks, copied at create; every one receives `user` first.
 * Texts and buffers given to a callback live only for the call. A callback
 * cut short by an error (a C++ exception): from on_event, on_audio or
 * on_video_frame it cancels the peer ("closed" with "LOCAL_CANCELLED"); from
 * permitted it counts as not permitted; from verify_binding, on_stream_data
 * or on_input it fails the operation that called it ("closed" with
 * "RTC_OPERATION_FAILED"). */
typedef struct orv_webrtc_callbacks {
  void* user; /* passed back unchanged */
  /* Before every permission-gated action: 1 means the host still consents to
   * the session; anything else withdraws it (the session drains and ends). */
  int (*permitted)(void* user);                                          /* required */
  /* Peer thread, once per orv_webrtc_bind, with the bind text exactly as
   * given (NUL-terminated, `len` without the NUL): 1 accepts it. */
  int (*verify_binding)(void* user, const char* json, unsigned len);     /* required */
  /* Peer thread: one event (see above), NUL-terminated, `len` without it. */
  void (*on_event)(void* user, const char* json, unsigned len);          /* required */
  /* Peer thread: a message on an open "control", "media-control",
   * "callback" or "extension" stream; `stream_id` is NUL-terminated. */
  void (*on_stream_data)(void* user, const char* stream_id, const void* data,
                         unsigned len);                                  /* required */
  /* Host, peer thread: an input packet from the Player (input scope only). */
  void (*on_input)(void* user, const void* packet, unsigned len);        /* optional */
  /* Player: 480 interleaved stereo 48 kHz frames every 10 ms on the engine's
   * playout thread, with the library's elapsed playout time in ms. */
  void (*on_audio)(void* user, const int16_t* pcm, unsigned frames,
                   int64_t timestamp);                                   /* optional */
  /* Player: a decoded picture of the current media epoch, on the library's
   * rendering thread; the record lives for the call only. */
  void (*on_video_frame)(void* user, const orv_webrtc_frame* frame);     /* optional */
  /* Player: the host's output delay in ms, reported to the library (at most 500). */
  unsigned (*playout_delay_ms)(void* user);                              /* optional */
} orv_webrtc_callbacks;
/* `permitted` may be called on any of the engine's threads (peer, network,
 * codec, rendering, playout) and on the host's own calling thread. A peer may
 * be destroyed from inside any callback; that destroy waits until the peer's
 * callbacks running on other threads have returned, so a callback must never
 * wait for a thread that may destroy its peer. */

/* The host's hardware video encoder (Host role), copied at create. All four
 * functions are needed for video; all-null means a session without video
 * encoding. They run on the WebRTC library's encoding thread. */
typedef struct orv_webrtc_video_backend {
  void* user; /* passed back unchanged */
  /* Configure and start for the session's media profile (the media JSON, not
   * NUL-terminated): 1 started. */
  int (*start)(void* user, const char* media_json, unsigned len);
  /* Encode `frame` (a copy valid for the call; the picture stays retained
   * until released), a key frame when `keyframe` is 1; hand the result back
   * later with orv_webrtc_encoded_frame(peer, ...) or
   * orv_webrtc_drop_encoded. 1 queued, 0 dropped, other values: failure. */
  int (*encode)(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe);
  /* New targets: 1 applied. 0 bit/s and 0 fps mean suspend. */
  int (*rates)(void* user, unsigned bitrate_bps, double fps);
  /* Stop; no encoded frame is taken after this. */
  void (*stop)(void* user);
} orv_webrtc_video_backend;

/* The host's hardware video decoder (Player role), copied at create. All four
 * functions are needed for video; all-null means a session without video
 * decoding. They run on the WebRTC library's decoding thread. */
typedef struct orv_webrtc_decoder_backend {
  void* user; /* passed back unchanged */
  /* Start for the session's media profile (JSON, not NUL-terminated): 1 started. */
  int (*start)(void* user, const char* media_json, unsigned len);
  /* Decode `unit` (record and bitstream valid for the call only); hand the
   * picture back later with orv_webrtc_decoded_frame(peer, ...). 1 queued. */
  int (*decode)(void* user, void* peer, const orv_webrtc_encoded* unit);
  void (*stop)(void* user);
  /* Before the first key frame after a start or a media pause: 1 ready. */
  int (*reset)(void* user);
} orv_webrtc_decoder_backend;

ORV_WEBRTC_STATIC_ASSERT(sizeof(void*) == 8, "the interface is defined for 64-bit pointers");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_frame) == 64, "orv_webrtc_frame is 64 bytes");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, handle) == 0, "frame.handle");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, width) == 8, "frame.width");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, height) == 12, "frame.height");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, timestamp_us) == 16, "frame.timestamp_us");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, rtp_timestamp) == 24, "frame.rtp_timestamp");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, user) == 32, "frame.user");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, retain) == 40, "frame.retain");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, release) == 48, "frame.release");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_frame, epoch) == 56, "frame.epoch");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_encoded) == 32, "orv_webrtc_encoded is 32 bytes");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, data) == 0, "encoded.data");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, size) == 8, "encoded.size");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, rtp_timestamp) == 12, "encoded.rtp_timestamp");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, timestamp_us) == 16, "encoded.timestamp_us");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, keyframe) == 24, "encoded.keyframe");
ORV_WEBRTC_STATIC_ASSERT(offsetof(orv_webrtc_encoded, epoch) == 28, "encoded.epoch");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_callbacks) == 9 * sizeof(void*), "nine callback members");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_video_backend) == 5 * sizeof(void*), "five encoder members");
ORV_WEBRTC_STATIC_ASSERT(sizeof(orv_webrtc_decoder_backend) == 5 * sizeof(void*), "five decoder members");

/* Constants of this build. */
ORV_WEBRTC_EXPORT int orv_webrtc_abi(void);                /* 3 */
ORV_WEBRTC_EXPORT int orv_webrtc_connection_modes(void);   /* 3: "internet" and "local" */
ORV_WEBRTC_EXPORT int orv_webrtc_contract_revision(void);  /* 10 */
ORV_WEBRTC_EXPORT int orv_webrtc_codec_mask(void);         /* 0x10A */
ORV_WEBRTC_EXPORT int64_t orv_webrtc_now_us(void);         /* the engine's monotonic clock */

/* Creates a peer from `len` (1..16384) bytes of JSON configuration, not
 * NUL-terminated: "role" ("host" or "player"), "remaining_ms" (1..120000, the
 * attempt's deadline), "transport_epoch", "connection_kind" ("internet" or
 * "local"), the attempt id, "media", "ice_servers", "video_formats" and the
 * identities of the connection kind (see docs/host-application.md and the
 * example). Starts the peer's threads; the Player also opens its bootstrap
 * stream. Returns the handle, or null for any error (no event). Must be
 * followed by orv_webrtc_destroy. */
ORV_WEBRTC_EXPORT void* orv_webrtc_create(const char* config, unsigned len,
                                          orv_webrtc_callbacks callbacks,
                                          orv_webrtc_video_backend encoder,
                                          orv_webrtc_decoder_backend decoder);

/* Posted to the peer thread: the arguments are checked and copied here, the
 * work is done later and reported through events; a failure there ends the
 * session ("closed" with "RTC_OPERATION_FAILED"). Results: 1 queued, 0
 * refused (peer closed or queue full), -1 invalid (unknown handle, a text
 * null, empty or over its limit). Texts are NUL-terminated. */

/* Player: make an offer ("description" event), with ICE restart when
 * `restart` is 1. -1 also when the peer is closed or its queue full. */
ORV_WEBRTC_EXPORT int orv_webrtc_offer(void* peer, unsigned restart);
/* The other side's "description": its "type" (<= 16 bytes), "sdp" (<= 65536
 * bytes, 131072 for "local") and "negotiation_epoch". */
ORV_WEBRTC_EXPORT int orv_webrtc_description(void* peer, const char* type, const char* sdp, int epoch);
/* The other side's "candidate": "mid" (<= 64), "mline", "candidate" (<= 8192),
 * "negotiation_epoch". */
ORV_WEBRTC_EXPORT int orv_webrtc_candidate(void* peer, const char* mid, int mline, const char* candidate,
                                           int epoch);
/* Opens a stream of `kind` ("control", "media-control", "callback",
 * "extension", ...; <= 32) named `id` (<= 32); both sides then emit
 * "stream_open". */
ORV_WEBRTC_EXPORT int orv_webrtc_open(void* peer, const char* kind, const char* id);
/* Closes stream `id`; both sides emit "stream_closed". */
ORV_WEBRTC_EXPORT int orv_webrtc_close_stream(void* peer, const char* id);
/* Binds the session: `len` (1..16384) bytes of bind text
 * {"binding":{...},"binding_digest":"<sha256 hex>"}, not NUL-terminated, the
 * same text on both sides, after both descriptions are applied. Checked here
 * against the configuration, the DTLS certificates in use and
 * verify_binding; then "bound" and, after the Player's re-offer,
 * "media_ready". Once per peer. */
ORV_WEBRTC_EXPORT int orv_webrtc_bind(void* peer, const char* binding, unsigned len);

/* Run on the caller's thread.
 * Media (once "media_ready"): the Host submits pictures with orv_webrtc_video
 * and 10 ms audio blocks (480 stereo frames) with orv_webrtc_audio; a media
 * epoch begins with the first video key frame and the first audio frame sent
 * after media became ready, so a Host pushes audio (silence when there is no
 * sound) from the start. Its encoder returns access units with
 * orv_webrtc_encoded_frame (or reports a drop); the Player's decoder returns
 * pictures with orv_webrtc_decoded_frame. */
/* Sends `len` bytes on open stream `id` (<= 32): 1 queued, 0 not accepted now
 * (not open yet, or its buffer is full: retry), -1 refused. */
ORV_WEBRTC_EXPORT int orv_webrtc_write(void* peer, const char* id, const void* data, unsigned len);
/* Player: one input packet to the Host (input scope only); 1 sent, 0 or -1
 * not. */
ORV_WEBRTC_EXPORT int orv_webrtc_input(void* peer, const void* packet, unsigned len);
/* Host: input `sequence` was applied in media `epoch`; matched to the next
 * sent frame for the latency figures of "stats". 1 noted, 0 not. */
ORV_WEBRTC_EXPORT int orv_webrtc_note_input(void* peer, uint64_t sequence, uint32_t epoch);
/* Host: submits a captured picture (retained until released); 1 taken, 0 not. */
ORV_WEBRTC_EXPORT int orv_webrtc_video(void* peer, const orv_webrtc_frame* frame);
/* Host, from its encoder: the access unit for an `encode` call; 1 delivered,
 * 0 refused. Any thread. */
ORV_WEBRTC_EXPORT int orv_webrtc_encoded_frame(void* peer, const orv_webrtc_encoded* unit);
/* Host, from its encoder: the picture with this RTP timestamp was dropped;
 * 1 recorded, 0 ignored. */
ORV_WEBRTC_EXPORT int orv_webrtc_drop_encoded(void* peer, unsigned rtp_timestamp, unsigned epoch);
/* Player, from its decoder: the picture for a `decode` call (retained until
 * released); 1 delivered, 0 refused. Any thread. */
ORV_WEBRTC_EXPORT int orv_webrtc_decoded_frame(void* peer, const orv_webrtc_frame* frame);
/* Host: `frames` interleaved stereo 48 kHz samples (480 per 10 ms block). */
ORV_WEBRTC_EXPORT int orv_webrtc_audio(void* peer, const int16_t* pcm, unsigned frames, int64_t timestamp);

/* Ends the session with "LOCAL_CANCELLED" (the "closed" event follows on the
 * peer thread); unknown handles are ignored. */
ORV_WEBRTC_EXPORT void orv_webrtc_cancel(void* peer);
/* Forgets the handle and stops the peer; call it once per created peer.
 * From a host thread it waits for the peer's threads, so no callback runs
 * after it returns. From inside a callback (on any thread) it waits only
 * until the peer's callbacks (and codec functions, and `retain`s) running on
 * other threads have returned, not for the callback it is called from, and
 * the peer is shut down on an engine thread once that callback has returned;
 * after it returns only the codec's `stop` and the `release` of pictures the
 * engine still holds follow. Unknown handles are ignored. */
ORV_WEBRTC_EXPORT void orv_webrtc_destroy(void* peer);

#ifdef __cplusplus
}
#endif

#endif /* ORV_WEBRTC_H */
