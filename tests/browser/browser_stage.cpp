/*
 * Brings up one browser streaming session and gives a test the means to steer and read it. start()
 * runs in a fixed order, each step using what the one before left: the signaling service, a
 * session and its grant fetched with curl, the Host, a certificate store, then Chromium, which is
 * driven over a DevTools pipe. The service and the Host run on one side of a split network and the
 * browser on the other. A step that fails leaves its reason in problem_, which diagnostics()
 * prints with the programs' output.
 */
#include "browser_stage.h"

#include <fstream>
#include <thread>

namespace orv::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The build names the programs and the service the orv-stream under test
// was built for (its URL and CA file are build settings of liborv-signaling).
constexpr const char* service_address = ORV_DEV_SIGNALING_ADDRESS;
constexpr int service_port = ORV_DEV_SIGNALING_PORT;
constexpr const char* session_name = "browser";

std::string service_url() { return "https://" + std::string(service_address) + ":" + std::to_string(service_port); }

}  // namespace

// Making the namespaces may fail, but that only shows in start(), which checks ready() before it
// launches anything.
BrowserStage::BrowserStage(fs::path folder) : folder_(std::move(folder)), network_(std::make_unique<SplitNetwork>()) {}

BrowserStage::BrowserStage(fs::path folder, const link::LinkSettings& link, std::uint64_t seed)
    : folder_(std::move(folder)), network_(std::make_unique<SplitNetwork>(link, seed)) {}

// start() may have returned early at any step, so each program is tested for null before it is
// stopped.
BrowserStage::~BrowserStage() {
  // The browser first (it holds the session's other end), then the Host, then the service.
  if (devtools_ && !page_session_.empty()) devtools_->call("Browser.close", json::object(), 2s);
  if (browser_) browser_->stop(3s);
  if (host_) host_->stop(5s);
  if (service_) service_->stop(3s);
}

// Returns false so that a caller can record the reason and leave in one statement; a later failure
// replaces the text.
bool BrowserStage::fail(const std::string& text) {
  problem_ = text;
  return false;
}

// Runs a short program on the Host's side and waits for its end; its output goes to a log named
// after the step.
bool BrowserStage::run_in_host(const std::vector<std::string>& argv, const std::string& name,
                               std::chrono::milliseconds limit) {
  LaunchedProgram program([this](const auto& work) { network_->in_host(work); }, {argv, {}, folder_ / (name + ".log"), false});
  const auto status = program.finish(limit);
  // The status is empty when the program outlived the limit, and an empty optional never equals 0,
  // so only a real exit with 0 succeeds. The message below tells a bad exit from a timeout.
  if (status == 0) return true;
  return fail(name + (status ? " failed: " : " did not end: ") + program.output());
}

bool BrowserStage::start(const StageShape& shape) {
  if (!network_->ready()) return fail("cannot make the two network namespaces: " + network_->problem());
  const auto in_host = [this](const auto& work) { network_->in_host(work); };
  const auto in_player = [this](const auto& work) { network_->in_player(work); };

  // The service, serving the page; it makes its CA in the state folder the
  // Host's signaling library trusts.
  service_ = std::make_unique<LaunchedProgram>(
      in_host, LaunchedProgram::Launch{{ORV_NODE_PROGRAM, ORV_DEV_SIGNALING_SERVER, "--listen",
                                        std::string(service_address) + ":" + std::to_string(service_port), "--state",
                                        ORV_DEV_SIGNALING_STATE, "--web", ORV_BROWSER_PLAYER_PAGE},
                                       {}, folder_ / "service.log", false});
  if (!service_->wait_for_output("listening", 20s)) return fail("the signaling service did not start: " + service_->output());
  const std::string ca = std::string(ORV_DEV_SIGNALING_STATE) + "/ca.pem";
  // Creating a session takes the administrator token the service printed.
  const std::string mark = "orv-signaling-dev: administrator token ";
  // The output is read once, so the token's line has to be there by the time "listening" is.
  const auto printed = service_->output();
  const auto at = printed.find(mark);
  if (at == std::string::npos) return fail("the signaling service printed no administrator token: " + printed);
  // The token runs from the end of the mark to the end of its line. With the mark (39 characters)
  // at 0 and the newline at 71, this takes 32 characters from 39. Without a newline the length
  // becomes huge and substr stops at the end of the output.
  const auto token = printed.substr(at + mark.size(), printed.find('\n', at + mark.size()) - at - mark.size());

  // A session granting input, and the Host's grant.
  const auto query = "?input=1&width=" + std::to_string(shape.width) + "&height=" + std::to_string(shape.height) +
                     "&fps=" + std::to_string(shape.fps) + "&codec=" + shape.codec;
  const auto host_grant = (folder_ / "host-grant.json").string();
  // The session must exist before its Host grant can be fetched, and || keeps that order. With -f
  // curl exits non-zero on an HTTP error, which run_in_host reports; its own 10 s bound ends
  // before the 15 s one.
  if (!run_in_host({ORV_CURL_PROGRAM, "-sSf", "--max-time", "10", "--cacert", ca, "-X", "POST", "-H",
                    "authorization: Bearer " + token, "-o", "/dev/null", service_url() + "/sessions/" + session_name + query},
                   "create-session", 15s) ||
      !run_in_host({ORV_CURL_PROGRAM, "-sSf", "--max-time", "10", "--cacert", ca, "-o", host_grant,
                    service_url() + "/sessions/" + session_name + "/host"},
                   "host-grant", 15s)) {
    return false;
  }
  host_ = std::make_unique<LaunchedProgram>(
      in_host, LaunchedProgram::Launch{{ORV_STREAM_SIGNALING_PROGRAM, "host", "--grant", host_grant, "--seconds",
                                        std::to_string(shape.host_seconds), "--wait", "40"},
                                       {}, folder_ / "host.log", false});
  if (!host_->wait_for_output("waiting for the Player", 20s)) return fail("the Host did not join: " + host_->output());
  // Held only after it joined and before the browser starts, so the page finds a Host in the room
  // that stays silent.
  if (shape.silent_host && !host_->hold(true)) return fail("cannot hold the Host: " + host_->output());

  // The browser's own trust store (NSS, under its HOME) holds the service's CA.
  const auto home = folder_ / "home";
  const auto store = home / ".pki" / "nssdb";
  fs::create_directories(store);
  // The database has to be created before the CA can be added; "C,," trusts it as an issuer of TLS
  // server certificates only.
  if (!run_in_host({ORV_CERTUTIL_PROGRAM, "-N", "-d", "sql:" + store.string(), "--empty-password"}, "certutil-new", 10s) ||
      !run_in_host({ORV_CERTUTIL_PROGRAM, "-A", "-d", "sql:" + store.string(), "-n", "orv-signaling-dev", "-t", "C,,", "-i", ca},
                   "certutil-add", 10s)) {
    return false;
  }
  browser_ = std::make_unique<LaunchedProgram>(
      in_player,
      LaunchedProgram::Launch{{ORV_CHROMIUM_PROGRAM, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                               "--user-data-dir=" + (folder_ / "profile").string(), "--no-first-run",
                               "--autoplay-policy=no-user-gesture-required",
                               // Host candidates with their addresses, not mDNS names: with the names
                               // (the default), some runs never start ICE checks (not understood yet).
                               "--disable-features=WebRtcHideLocalIpsWithMdns",
                               "--window-size=" + std::to_string(shape.viewport_width) + "," + std::to_string(shape.viewport_height),
                               "about:blank"},
                              {{"HOME", home.string()}}, folder_ / "browser.log", true});
  if (!browser_->started()) return fail("cannot start Chromium");
  // DevTools talks over the program's pipes, not a port, so the test still reaches the page while
  // the network between the two sides is cut.
  devtools_ = std::make_unique<DevToolsPipe>(browser_->to_program(), browser_->from_program());
  page_session_ = devtools_->attach_page(20s);
  if (page_session_.empty()) return fail("cannot attach to Chromium's page: " + devtools_->problem());
  // The page's viewport exactly as asked (the window's size includes no browser furniture then).
  if (!page_call("Emulation.setDeviceMetricsOverride",
                 {{"width", shape.viewport_width}, {"height", shape.viewport_height}, {"deviceScaleFactor", 1}, {"mobile", false}})) {
    return fail("cannot set the page's viewport: " + devtools_->problem());
  }
  // Opened last, once the viewport is set. start() does not wait for video; callers do that with
  // wait_until().
  const auto page = service_url() + "/?session=" + session_name + (shape.measure ? "&measure=1" : "");
  if (!page_call("Page.navigate", {{"url", page}}, 20s)) {
    return fail("cannot open the page: " + devtools_->problem());
  }
  return true;
}

std::optional<json> BrowserStage::evaluate(const std::string& expression, std::chrono::milliseconds limit) {
  if (!devtools_) return std::nullopt;
  return devtools_->evaluate(page_session_, expression, limit);
}

// Addresses the attached page by its session; the destructor's Browser.close goes without one, as
// it concerns the whole browser.
std::optional<json> BrowserStage::page_call(const std::string& method, const json& params, std::chrono::milliseconds limit) {
  if (!devtools_) return std::nullopt;
  return devtools_->call(method, params, limit, page_session_);
}

// Polls about every 200 ms. Boolean() turns a truthy value such as an object into true, and an
// evaluation that fails counts as not yet. One evaluation may take 5 s, so a 45 s limit can end
// near 50 s.
bool BrowserStage::wait_until(const std::string& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const auto value = evaluate("Boolean(" + condition + ")", 5s);
    if (value && *value == true) return true;
    // A Host that has exited, with whatever status, ends the wait early. The condition is tested
    // first, so one that already holds still counts.
    if (host_ && host_->finish(0ms)) return false;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Usable after a failure at any step: programs that were not launched are left out.
std::string BrowserStage::diagnostics() const {
  std::string text = "problem: " + problem_ + "\n";
  if (service_) text += "--- service\n" + service_->output();
  if (host_) text += "--- host\n" + host_->output();
  if (devtools_) {
    text += "--- page\n";
    for (const auto& line : devtools_->page_log()) text += line + "\n";
    text += "devtools: " + devtools_->problem() + "\n";
  }
  return text;
}

}  // namespace orv::test
