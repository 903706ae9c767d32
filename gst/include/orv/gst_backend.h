/*
 * The C interface of liborv-gst, the GStreamer video codecs for the peer
 * engine's codec hooks.  #include <orv/gst_backend.h>
 *
 * An encoder fills an `orv_webrtc_video_backend` and a decoder an
 * `orv_webrtc_decoder_backend` (<orv/orv_webrtc.h>) that the host application
 * gives to orv_webrtc_create. Each runs one GStreamer pipeline
 *   appsrc ! videoconvert ! ENCODER ! parser ! appsink       (Host)
 *   appsrc ! parser ! DECODER ! videoconvert ! appsink       (Player)
 * for the session's media profile, built by the backend's `start` and torn
 * down by its `stop`, and hands its results to the engine
 * (orv_webrtc_encoded_frame, orv_webrtc_decoded_frame) or to a delivery
 * callback of the host's own.
 *
 * Elements. The host names the GStreamer element: "x264enc", "x265enc",
 * "av1enc", a hardware encoder such as "vah264enc", or "avdec_h264",
 * "avdec_h265", "libde265dec", "dav1ddec", "av1dec", a hardware decoder such
 * as "vah264dec"; or "software" (the software element of the session's codec
 * that this machine has), or "auto": the best element that orv-codec-probe's
 * JSON report (given as text) marks "Supported" for the session's codec and
 * size, hardware first, then software. A named element that is missing is
 * refused by the create call; one that cannot encode or decode the session's
 * codec, or fails to start, makes `start` answer 0. Every refusal leaves a
 * message, read with orv_gst_encoder_error / orv_gst_decoder_error (or given
 * to the create call's error buffer).
 *
 * Pictures. The encoder never copies a picture the element can take as it
 * is: it asks the host to hold the picture named by an orv_webrtc_frame's
 * handle and describe its planes (orv_gst_picture), wraps those planes in a
 * GstBuffer and lets the hold go (`unhold`, exactly once) when GStreamer is
 * done with them. The decoder's pictures are the decoder's own buffers: the
 * handle of every orv_webrtc_frame it delivers points to a const
 * orv_gst_picture that stays valid between the record's `retain` and
 * `release` (or for the delivery call when nobody retains it).
 *
 * Behaviour. Rate changes are applied to the running element (bit rate, and
 * the frame rate as the element's per-picture budget); a key-frame request
 * makes the requested picture a key frame (elements that ignore forced key
 * units get a fresh pipeline instead); after a decoding error the decoder
 * refuses units until the next key frame and starts again with it.
 *
 * Threads. The backend functions run on the engine's codec threads; results
 * are delivered on GStreamer's streaming threads. The other exports may be
 * called from any thread. No call waits for more than a bounded pipeline
 * state change (5 s). Exports never let an error escape; texts are copied.
 *
 * This header compiles as C (C11) and as C++.
 */
#ifndef ORV_GST_BACKEND_H
#define ORV_GST_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#include "orv_webrtc.h"

#if defined(__GNUC__)
#define ORV_GST_EXPORT __attribute__((visibility("default")))
#else
#define ORV_GST_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Picture layouts. */
#define ORV_GST_FORMAT_I420 1u /* three planes: Y, U, V (chroma halved both ways) */
#define ORV_GST_FORMAT_NV12 2u /* two planes: Y, interleaved UV (halved both ways) */

/* The pixels of one picture. Plane i covers stride[i] bytes times its rows
 * (the height for luma, (height + 1) / 2 for chroma). */
typedef struct orv_gst_picture {
  uint32_t format;          /* ORV_GST_FORMAT_* */
  uint32_t width;           /* pixels */
  uint32_t height;          /* pixels */
  uint32_t planes;          /* 3 for I420, 2 for NV12 */
  uint8_t* data[3];         /* first byte of each plane */
  int32_t stride[3];        /* bytes per row of each plane */
  void* owner;              /* encoder input: passed to unhold */
  void (*unhold)(void* owner); /* encoder input: once, when GStreamer lets the planes go; any thread */
} orv_gst_picture;

typedef struct orv_gst_encoder orv_gst_encoder;
typedef struct orv_gst_decoder orv_gst_decoder;

typedef struct orv_gst_encoder_config {
  const char* element;      /* an element name, "software" or "auto" */
  const char* probe_report; /* "auto": orv-codec-probe's report (NUL-terminated JSON); else ignored */
  uint32_t format;          /* the layout of the host's pictures, ORV_GST_FORMAT_* */
  void* user;               /* passed back unchanged */
  /* Encoding thread, once per picture given to `encode`: take a hold on the
   * picture that `handle` names and describe it in *picture, with the owner
   * and unhold that let the hold go. 1 held; anything else refuses the
   * picture (encode answers -1). Required. */
  int (*hold)(void* user, void* handle, orv_gst_picture* picture);
  /* Optional: where encoded units go (streaming thread; the unit lives for
   * the call); null means orv_webrtc_encoded_frame(peer, unit). */
  int (*deliver)(void* user, void* peer, const orv_webrtc_encoded* unit);
} orv_gst_encoder_config;

typedef struct orv_gst_decoder_config {
  const char* element;      /* an element name, "software" or "auto" */
  const char* probe_report; /* "auto": orv-codec-probe's report (NUL-terminated JSON); else ignored */
  uint32_t format;          /* the layout of delivered pictures, ORV_GST_FORMAT_* */
  void* user;               /* passed back unchanged */
  /* Optional: where decoded pictures go (streaming thread; the record lives
   * for the call, its handle is a const orv_gst_picture*); null means
   * orv_webrtc_decoded_frame(peer, frame). */
  int (*deliver)(void* user, void* peer, const orv_webrtc_frame* frame);
} orv_gst_decoder_config;

/* What a codec did since its creation. */
typedef struct orv_gst_counters {
  uint64_t pictures;    /* encode: pictures taken; decode: pictures delivered */
  uint64_t units;       /* encode: units delivered; decode: units taken */
  uint64_t keyframes;   /* encode: key frames delivered; decode: key units taken */
  uint64_t dropped;     /* encode calls answered 0; decode: units refused while waiting for a key frame */
  uint64_t refused;     /* deliveries the receiver refused */
  uint64_t errors;      /* pipeline errors */
  uint64_t restarts;    /* pipelines rebuilt (decoder after an error, encoder for a key frame or rate) */
  uint32_t bitrate_bps; /* the bit rate the element was last set to (0: suspended or not started) */
  uint32_t reserved;
  double fps;           /* the frame rate target last applied */
} orv_gst_counters;

/* The members of a session's media record (the JSON text the engine gives a
 * backend's `start`) that the codecs use. */
typedef struct orv_gst_media {
  char codec[8];          /* "h264", "hevc" or "av1" */
  char codec_profile[32]; /* e.g. "constrained-baseline", "main"; absent: "constrained-baseline" for
                             H.264, "main" for the others */
  uint32_t width;         /* pixels, even */
  uint32_t height;        /* pixels, even */
  uint32_t fps;           /* absent: 30 */
  uint32_t bitrate_mbps;  /* absent: 3 */
} orv_gst_media;

/* 1: the calling convention and record layout of this header. */
ORV_GST_EXPORT int orv_gst_abi(void);

/* Reads the media record in `json` (len bytes) as the codecs read it: 1 and
 * *media filled; 0 when it is not a JSON object with a known codec, an even
 * nonzero size, nonzero rates and a profile name that fits. */
ORV_GST_EXPORT int orv_gst_media_read(const char* json, size_t len, orv_gst_media* media);

/* An encoder for `config` (copied), or null with the reason in `error` (at
 * most error_size bytes with the NUL; error may be null). */
ORV_GST_EXPORT orv_gst_encoder* orv_gst_encoder_create(const orv_gst_encoder_config* config, char* error,
                                                       size_t error_size);
/* Stops the pipeline (waiting for a delivery in progress) and frees it. */
ORV_GST_EXPORT void orv_gst_encoder_destroy(orv_gst_encoder* encoder);
/* The engine's encoder record for this encoder (user = the encoder): 1 filled. */
ORV_GST_EXPORT int orv_gst_encoder_backend(orv_gst_encoder* encoder, orv_webrtc_video_backend* backend);
/* The last error's text, copied into text (NUL-terminated, cut at size);
 * answers its full length, 0 when there was none. */
ORV_GST_EXPORT size_t orv_gst_encoder_error(const orv_gst_encoder* encoder, char* text, size_t size);
/* The element the running (or last) pipeline uses, as orv_gst_encoder_error. */
ORV_GST_EXPORT size_t orv_gst_encoder_element(const orv_gst_encoder* encoder, char* text, size_t size);
/* 1 filled. */
ORV_GST_EXPORT int orv_gst_encoder_counters(const orv_gst_encoder* encoder, orv_gst_counters* counters);

ORV_GST_EXPORT orv_gst_decoder* orv_gst_decoder_create(const orv_gst_decoder_config* config, char* error,
                                                       size_t error_size);
ORV_GST_EXPORT void orv_gst_decoder_destroy(orv_gst_decoder* decoder);
ORV_GST_EXPORT int orv_gst_decoder_backend(orv_gst_decoder* decoder, orv_webrtc_decoder_backend* backend);
ORV_GST_EXPORT size_t orv_gst_decoder_error(const orv_gst_decoder* decoder, char* text, size_t size);
ORV_GST_EXPORT size_t orv_gst_decoder_element(const orv_gst_decoder* decoder, char* text, size_t size);
ORV_GST_EXPORT int orv_gst_decoder_counters(const orv_gst_decoder* decoder, orv_gst_counters* counters);

#ifdef __cplusplus
}
#endif

#endif /* ORV_GST_BACKEND_H */
