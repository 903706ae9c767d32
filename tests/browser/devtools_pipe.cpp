/*
 * Speaks the DevTools protocol over two descriptors, one command at a time. Each command goes
 * through `call`, which writes a record ending in a zero byte and then takes records from
 * `read_record` until the answer with its own id turns up. Events met on the way go to
 * `note_event`, so the page log grows only while a call is waiting. `attach_page` has to succeed
 * first, because `evaluate` needs the session id it returns.
 */
#include "devtools_pipe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orv::test {

using nlohmann::json;

std::optional<json> DevToolsPipe::call(const std::string& method, const json& params, std::chrono::milliseconds limit,
                                       const std::string& session) {
  // Ids start at 1 and are not reused, so a late answer to a call that timed out cannot be taken
  // for the answer to a newer one.
  const long id = ++next_id_;
  json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) command["sessionId"] = session;
  std::string text = command.dump();
  text.push_back('\0');
  // A pipe may accept only part of a long command; the loop goes on from `done` until the closing
  // zero byte is out too.
  for (std::size_t done = 0; done < text.size();) {
    const auto wrote = ::write(to_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      problem_ = "the browser's pipe is closed";
      return std::nullopt;
    }
    done += static_cast<std::size_t>(wrote);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  while (auto record = read_record(until)) {
    if (!record->contains("id")) {
      note_event(*record);
      continue;
    }
    if (record->value("id", 0L) != id) continue;
    if (record->contains("error")) {
      problem_ = method + ": " + record->at("error").dump();
      return std::nullopt;
    }
    return record->value("result", json::object());
  }
  if (problem_.empty()) problem_ = method + ": no answer within " + std::to_string(limit.count()) + " ms";
  return std::nullopt;
}

std::string DevToolsPipe::attach_page(std::chrono::milliseconds limit) {
  const auto targets = call("Target.getTargets", json::object(), limit);
  if (!targets) return "";
  for (const auto& target : targets->value("targetInfos", json::array())) {
    if (target.value("type", "") != "page") continue;
    const auto attached = call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, limit);
    if (!attached) return "";
    const std::string session = attached->value("sessionId", "");
    // Runtime.enable makes the browser send the console and exception events that `note_event`
    // keeps.
    if (!call("Runtime.enable", json::object(), limit, session) || !call("Page.enable", json::object(), limit, session)) return "";
    return session;
  }
  problem_ = "the browser has no page";
  return "";
}

std::optional<json> DevToolsPipe::evaluate(const std::string& session, const std::string& expression,
                                           std::chrono::milliseconds limit) {
  const auto result = call("Runtime.evaluate",
                           {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true},
                            {"timeout", limit.count()}},
                           limit, session);
  if (!result) return std::nullopt;
  // A script that throws still gets a normal answer, so `call` reports no error and the exception
  // has to be looked for here.
  if (result->contains("exceptionDetails")) {
    problem_ = "the page threw: " + result->at("exceptionDetails").dump();
    return std::nullopt;
  }
  // An expression that yields undefined has no "value" and comes back as JSON null, which is
  // distinct from the empty optional of a failure.
  return result->at("result").value("value", json());
}

std::optional<json> DevToolsPipe::read_record(std::chrono::steady_clock::time_point until) {
  while (true) {
    const auto end = pending_.find('\0');
    // Complete records already buffered are handed out before the clock is looked at, even past
    // the deadline.
    if (end != std::string::npos) {
      auto record = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (!record.is_discarded() && record.is_object()) return record;
      continue;
    }
    // Recomputed on each round, so pieces trickling in cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{from_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char buffer[65536];
    const auto got = ::read(from_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      problem_ = "the browser closed its pipe";
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void DevToolsPipe::note_event(const json& record) {
  const auto method = record.value("method", "");
  if (method == "Runtime.consoleAPICalled") {
    std::string line = "console:";
    for (const auto& arg : record["params"].value("args", json::array())) {
      // Primitive arguments carry a "value"; objects usually have only a "description". Strings
      // are taken without their JSON quotes.
      line += " " + (arg.contains("value") ? (arg["value"].is_string() ? arg["value"].get<std::string>() : arg["value"].dump())
                                           : arg.value("description", ""));
    }
    page_log_.push_back(line);
  } else if (method == "Runtime.exceptionThrown") {
    page_log_.push_back("exception: " + record["params"].dump());
  }
}

}  // namespace orv::test
