#pragma once
// Finding the machine's GStreamer encoders and decoders and proving each one in a
// small live pipeline. Nothing here raises: every failure is a capability with a reason.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gst/gst.h>

#include "orv/video/capability.h"

namespace orv::video::gst {

using Deadline = std::chrono::steady_clock::time_point;

// Decoder pass (15 s shared), then encoder pass (3 s each); H.264 only when rtp is set.
Matrix probe_device(const ORVCodecProfile& profile, bool rtp);
Matrix probe_decoders(const ORVCodecProfile& profile, Deadline deadline, bool rtp);

Capability probe_encoder(const std::string& name, const std::string& description, std::string_view input_format,
                         ORVVideoCodec codec, Deadline deadline, const ORVCodecProfile& profile, bool rtp);
Capability probe_decoder(const std::string& name, ORVVideoCodec codec, const ORVCodecProfile& profile,
                         Deadline deadline, bool rtp);
// Runs one pipeline text and judges its first three outputs.
Capability probe(const std::string& name, const std::string& pipeline, ORVVideoCodec codec,
                 ORVCodecOperation operation, const ORVCodecProfile& profile, Deadline deadline, bool rtp);

// The sorted names of a factory and its siblings: same plugin, same hardware class,
// a pad of the operation's direction that can take the codec. Empty when the name is unknown.
std::vector<std::string> factories(const std::string& name, ORVVideoCodec codec, ORVCodecOperation operation);
bool hardware(GstElementFactory* factory);
// "device-path", "render-device-path" or "cuda-device-id" ("cuda:N"); empty when none names a device.
std::string device_id(GstElement* element);

// The caps naming the capture (false) and encoder (true) reference-timestamp metas.
// Created once and kept for the life of the process.
GstCaps* frame_time_reference(bool encoder);

// The factory name and the properties that tune a fresh element for the probe.
std::string element_description(GstElementFactory* factory, const ORVCodecProfile& profile);
std::string encoder_pipeline(std::string_view description, std::string_view input_format, ORVVideoCodec codec,
                             const ORVCodecProfile& profile, bool rtp);
std::string decoder_pipeline(std::string_view name, bool hardware_factory, ORVVideoCodec codec,
                             const ORVCodecProfile& profile);

// The probed hardware encoders whose "bitrate" can change while playing.
std::vector<std::string> rate_control(const Matrix& native);

}  // namespace orv::video::gst
