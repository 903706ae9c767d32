/*
 * Turns contract codes and backend failures into the shared exceptions.
 */
#include "orv/internet/error.h"

namespace orv::internet {

void contract_error(const char* code) { throw std::invalid_argument(code); }

void backend_error() { throw Error(); }

}  // namespace orv::internet
