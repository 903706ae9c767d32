// Value formats of the pairing service: identifiers, digests and time stamps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv::internet {

// 36 characters, '-' at 8, 13, 18 and 23, lower-case hex elsewhere.
bool uuid(std::string_view text);

// Exactly 64 (or 32) characters of lower-case hex.
bool hex64(std::string_view text);
bool hex32(std::string_view text);

// Lower-case hex SHA-256 of the bytes. Backend error if it cannot be computed.
std::string public_digest(std::span<const std::uint8_t> bytes);
std::string public_digest(std::string_view text);

// Nanoseconds since the epoch of an RFC 3339 time stamp. Backend error.
std::int64_t timestamp(const std::string& text);

namespace pilot {

// A braced GUID (hex of either case) or 1..128 of [A-Za-z0-9-_:.].
bool native_id(std::string_view text);

}  // namespace pilot
}  // namespace orv::internet
