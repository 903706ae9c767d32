/* liborv-signaling: the signaling client of one Host or one Player.
 * #include <orv/signaling.h>
 *
 * One handle per connection: it validates the session grant, connects to the
 * signaling service over a verified TLS WebSocket, joins the session's room
 * and relays signals between the two sides. Every event arrives as a compact
 * JSON object (keys in ascending byte order) with an "event" member through
 * on_event, on the connection's worker thread; the text is valid only during
 * the call:
 *   {"event":"joined"}                       the room was joined (once)
 *   {"event":"signal","type":T,"payload":P}  the other side sent a signal
 *                                            ("offer", "answer", "candidate",
 *                                            "cancel"); duplicates are dropped
 *   {"event":"peer_signaling_disconnected"}  the other side's connection is gone
 *   {"event":"closed","reason":R}            the connection ended; always last,
 *                                            at most once (none after cancel) orv_signaling_send and orv_signaling_cancel may
 * be called from inside on_event. orv_signaling_destroy called there returns
 * at once: the connection stops, no further event is delivered, and the
 * worker thread frees the connection and closes its socket when the callback
 * has returned.
 *
 * Results: 1 accepted, -1 invalid arguments or refused; null from create on
 * any configuration error. */
#ifndef ORV_SIGNALING_H
#define ORV_SIGNALING_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORV_SIGNALING_EXPORT __attribute__((visibility("default")))
#else
#define ORV_SIGNALING_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Copied at create. */
typedef struct orv_signaling_callbacks {
  /* Required; the connection's worker thread. `user` is the pointer given to
   * orv_signaling_create. `json` is NUL-terminated; `len` excludes the NUL. */
  void (*on_event)(void* user, const char* json, size_t len);
} orv_signaling_callbacks;

/* 2: the calling convention and record layout of this interface. */
ORV_SIGNALING_EXPORT int orv_signaling_abi(void);

/* 10: the revision of the JSON session contract. */
ORV_SIGNALING_EXPORT int orv_signaling_contract_revision(void);

/* Validates the configuration (1..32768 bytes of JSON, need not be
 * NUL-terminated) and starts connecting on a worker thread of its own. The
 * configuration: "transport_epoch" (1..2147483647, carried by every signal),
 * "role" ("host" or "player"), "self" and "peer" ({"device_id", "native_id",
 * "fingerprint"}), "remaining_ms" (1..120000: how long the grant may be
 * used), "access_request_id", and "response", the pairing service's grant.
 * Returns the handle, or null on any error (no event). Every handle must be
 * released with orv_signaling_destroy. */
ORV_SIGNALING_EXPORT void* orv_signaling_create(const char* config, uint32_t len, orv_signaling_callbacks callbacks,
                                                void* user);

/* Queues a signal {"type","payload"} (1..65536 bytes of JSON, need not be
 * NUL-terminated) for the other side: "offer" from the Player only, "answer"
 * from the Host only, "candidate" and "cancel" from either. 1 queued; -1 for
 * an invalid signal, or when the connection has ended or its queue (64 tasks)
 * is full. A later failure to send ends the connection ("closed"). Any
 * thread, also inside on_event. */
ORV_SIGNALING_EXPORT int orv_signaling_send(void* handle, const char* json, uint32_t len);

/* Stops the connection without an event; the socket stays open until
 * destroy. Any thread, also inside on_event. */
ORV_SIGNALING_EXPORT void orv_signaling_cancel(void* handle);

/* Stops the connection, waits for its threads and frees the handle (from
 * inside on_event: see above). */
ORV_SIGNALING_EXPORT void orv_signaling_destroy(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* ORV_SIGNALING_H */
