// How deeply a JSON text from outside nests its arrays and objects, found
// without recursion, so that a text can be refused before anything walks it
// recursively (copying, comparing, serialising, converting). Every record of
// the contract nests a few levels deep; a text nested thousands deep would
// otherwise overflow the stack of whichever thread walks it.
#pragma once

#include <cstddef>
#include <string_view>

namespace orv::internet {

// Arrays and objects a value of an outside JSON text may sit in.
inline constexpr std::size_t max_json_depth = 32;

// False when `text`, read as JSON without comments, opens more than
// `max_depth` arrays and objects at once before its end or its first syntax
// error; true otherwise (a text that is not JSON is left to its parser).
// Never throws.
bool nested_within(std::string_view text, std::size_t max_depth = max_json_depth) noexcept;

}  // namespace orv::internet
