/*
 * Announces a list of devices over SSDP multicast and answers searches for them. One thread runs
 * renderer_ssdp_thread: it opens the socket, publishes it in g_ssdp with the address, port and
 * devices, then loops over receiving, replying and periodic announcing. The other entry points run
 * on their callers' threads and either set flags the loop polls or send through the published
 * socket under sendMutex. Clearing the running flag ends the loop, and nothing here sets it again,
 * so the responder serves one run per process.
 */
#include "renderer/upnp/ssdp_responder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/net/udp_multicast.h"
#include "renderer/upnp/gena_listener.h"
#include "shared/net/net_client.h"
#include "shared/log/process_log.h"
#include "shared/net/search_reply_gate.h"

namespace {

constexpr int64_t kAnnounceIntervalSec = 43200;
// While playing, announce again only just before the last announcement expires. Searches
// are answered as ever: a control point opened during playback must find the renderer to
// pause it, and a unicast reply within the per-source budget costs the engine nothing.
constexpr int64_t kPlayingAnnounceIntervalSec = 85800;

using SteadyClock = std::chrono::steady_clock;

struct SsdpResponderState {
  std::atomic<platform::SocketHandle> socket{platform::kNoSocket};
  std::atomic<bool> running{true};
  std::atomic<bool> byebyeSent{false};
  std::atomic<bool> playing{false};
  std::string address;
  std::vector<AdvertisedDevice> devices;
  int32_t httpPort = 0;
  // Held while other threads send, so the thread never closes the socket under them.
  std::mutex sendMutex;
};

SsdpResponderState g_ssdp;

// Sends one datagram per device and target: two devices with five targets each make ten. Outside
// the responder thread the caller must hold sendMutex, so that the socket stays open throughout.
void renderer_ssdp_notify(platform::SocketHandle s, const std::string& address, int32_t http_port,
                          const std::vector<AdvertisedDevice>& devices, const std::string& nts) {
  for (const auto& device : devices)
    for (const auto& target : ssdp_targets(device))
      platform::udp_send_to(
          s, ssdp_notify_text(renderer_upnp_server(), address, http_port, device, target, nts),
          kSsdpGroup, kSsdpPort);
}

void renderer_ssdp_search_reply(platform::SocketHandle s, const std::string& ip, uint16_t port,
                                const std::string& target, const std::string& address,
                                int32_t http_port, const AdvertisedDevice& device) {
  platform::udp_send_to(
      s, ssdp_reply_text(renderer_upnp_server(), address, http_port, device, target), ip, port);
}

void info(const std::string& text) {
  if (log_enabled()) log_line(kLogInfo, "ssdp", text);
}

void log_search(SsdpSearchLogGate& gate, const std::string& ip, uint16_t port,
                const std::string& st, bool answered) {
  if (!gate.due(ip, st)) return;
  info("search from " + ip + ":" + std::to_string(port) + " for " + (st.empty() ? std::string("?") : st) +
       (answered ? " - answered" : ""));
}

}  // namespace

const std::string& renderer_upnp_server() {
  static const std::string text = upnp_server_text("Quenrick/0.5.9");
  return text;
}

void renderer_ssdp_thread(std::vector<AdvertisedDevice> devices, Config cfg) {
  below_normal_priority_once();
  const std::string address = !cfg.bindIp.empty() ? cfg.bindIp : guess_local_ip();
  g_ssdp.address = address;
  g_ssdp.devices = devices;
  g_ssdp.httpPort = cfg.httpPort;

  static const SsdpSocketTexts kTexts = {
      "could not bind SSDP socket to port 1900 (already in use by another UPnP responder?)",
      " -- trying any interface", "could not join SSDP multicast group -- discovery may not work",
      "could not set outbound multicast interface to "};
  platform::SocketHandle s = ssdp_open_socket(address, kTexts, [](int level, const std::string& text) {
    if (level == kLogInfo)
      info(text);
    else if (log_enabled())
      log_line(level, "ssdp", text);
  });
  // The published socket is still kNoSocket, so renderer_ssdp_byebye and renderer_ssdp_reannounce
  // return without sending.
  if (s == platform::kNoSocket) return;
  // Published last: the other entry points read the fields above only after seeing it.
  g_ssdp.socket.store(s, std::memory_order_release);

  info(std::string("SSDP responder listening on ") + kSsdpGroup + ":" + std::to_string(kSsdpPort) +
       " for " + std::to_string(devices.size()) + " device(s), advertising LAN IP " + address);
  renderer_ssdp_notify(s, address, cfg.httpPort, devices, "ssdp:alive");
  auto last_announce = SteadyClock::now();

  SsdpSearchLogGate search_log;
  SearchReplyGate reply_gate;
  std::string buffer(kSsdpMaxDatagram, '\0');
  while (g_ssdp.running.load()) {
    // Chosen anew on each pass, as playback may have started or stopped. The flag is read again
    // below because it can change during the receive.
    const int64_t interval =
        g_ssdp.playing.load() ? kPlayingAnnounceIntervalSec : kAnnounceIntervalSec;
    if (const std::optional<SsdpSearch> search = ssdp_receive_search(s, buffer, last_announce, interval)) {
      const std::string& ip = search->ip;
      const std::string& st = search->st;
      size_t replies = 0;
      for (const auto& device : devices) replies += ssdp_targets_for(st, device).size();
      // The gate is asked for the whole burst before anything is sent: two devices matching three
      // targets each ask for six. A search that matches nothing never reaches the gate.
      const bool answer = replies > 0 && reply_gate.allow(ip, replies);
      if (log_enabled()) log_search(search_log, ip, search->port, st, answer);
      if (answer)
        for (const auto& device : devices)
          for (const auto& target : ssdp_targets_for(st, device))
            renderer_ssdp_search_reply(s, ip, search->port, target, address, cfg.httpPort, device);
    }
    const auto since = SteadyClock::now() - last_announce;
    const bool playing = g_ssdp.playing.load();
    // At 50000 seconds since the last announcement an idle renderer announces, while a playing one
    // waits until 85800. If playback stops in between, the shorter limit has already passed and
    // the next pass announces.
    if (since >= std::chrono::seconds(kPlayingAnnounceIntervalSec) ||
        (since >= std::chrono::seconds(kAnnounceIntervalSec) && !playing)) {
      if (playing) info("announcing while playing: the last announcement is about to expire");
      renderer_ssdp_notify(s, address, cfg.httpPort, devices, "ssdp:alive");
      last_announce = SteadyClock::now();
    }
  }
  renderer_ssdp_notify(s, address, cfg.httpPort, devices, "ssdp:byebye");
  // Waits for a sender on another thread to finish, then clears the handle before closing it, so a
  // later caller finds kNoSocket instead of a closed socket.
  std::lock_guard<std::mutex> lock(g_ssdp.sendMutex);
  g_ssdp.socket.store(platform::kNoSocket, std::memory_order_release);
  platform::close_socket_handle(s);
}

void renderer_ssdp_byebye() {
  // Cleared before the lock and the socket check, so the loop ends even when there is no socket to
  // send on yet.
  g_ssdp.running.exchange(false);
  std::lock_guard<std::mutex> lock(g_ssdp.sendMutex);
  platform::SocketHandle s = g_ssdp.socket.load(std::memory_order_acquire);
  if (s == platform::kNoSocket) return;
  // Set only once a socket exists, so a call made too early does not use up the goodbye. Repeated
  // calls stop here.
  if (g_ssdp.byebyeSent.exchange(true)) return;
  renderer_ssdp_notify(s, g_ssdp.address, g_ssdp.httpPort, g_ssdp.devices, "ssdp:byebye");
}

void renderer_ssdp_reannounce(bool byebye_first) {
  std::lock_guard<std::mutex> lock(g_ssdp.sendMutex);
  platform::SocketHandle s = g_ssdp.socket.load(std::memory_order_acquire);
  // Once a stop has begun, an alive message could make control points list the renderer again, so
  // nothing is sent.
  if (s == platform::kNoSocket || !g_ssdp.running.load() || g_ssdp.byebyeSent.load()) return;
  if (byebye_first)
    renderer_ssdp_notify(s, g_ssdp.address, g_ssdp.httpPort, g_ssdp.devices, "ssdp:byebye");
  renderer_ssdp_notify(s, g_ssdp.address, g_ssdp.httpPort, g_ssdp.devices, "ssdp:alive");
}

void renderer_ssdp_set_playing(bool playing) { g_ssdp.playing.exchange(playing); }
