// What a contract call did, as one comparable text: "ok", the contract code,
// "internet_backend", or the JSON library's "json:<id>".
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "orv/internet/error.h"

namespace orv::test {

template <typename F>
std::string outcome(F&& call) {
  try {
    call();
    return "ok";
  } catch (const orv::internet::Error& e) {
    return e.what();
  } catch (const nlohmann::json::exception& e) {
    return "json:" + std::to_string(e.id);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

}  // namespace orv::test
