#pragma once

namespace orv::internet {

// The player offers and receives the answer; the host answers.
enum class Role : int { host = 0, player = 1 };

// The contract revision: the only accepted Identity "version" and "transport_version".
inline constexpr int contract_revision = 10;

}  // namespace orv::internet
