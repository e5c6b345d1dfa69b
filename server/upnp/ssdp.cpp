/*
 * Announces the server over SSDP multicast, answers searches for it and withdraws it at shutdown.
 * One thread opens the socket, sends alive messages at the start and at intervals, and replies to
 * searches in between; server_ssdp_byebye stops that loop from another thread. Both work on
 * g_ssdp, where the socket is published after the device data and a mutex covers each send and the
 * close. The goodbye flag decides which side sends the byebye messages.
 */
#include "server/upnp/ssdp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net/udp_multicast.h"
#include "platform/thread/thread_priority.h"
#include "server/base/server_log.h"
#include "shared/log/process_log.h"
#include "shared/net/search_reply_gate.h"

namespace {

constexpr const char* kCategory = "ssdp";
// UDP may lose a datagram, so the goodbye goes out twice with this gap.
constexpr auto kByebyeRepeatDelay = std::chrono::milliseconds(100);
constexpr auto kByebyeSettleDelay = std::chrono::milliseconds(250);

using SteadyClock = std::chrono::steady_clock;

// address, device and httpPort are plain fields, written before the socket is stored and left
// alone afterwards; other threads may read them only once they have loaded a valid socket.
struct SsdpState {
  std::atomic<platform::SocketHandle> socket{platform::kNoSocket};
  std::atomic<bool> running{true};
  std::atomic<bool> goodbye{false};
  std::string address;
  AdvertisedDevice device;
  int32_t httpPort = 0;
  std::mutex sendMutex;
};

SsdpState g_ssdp;

void info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}

void warn(int level, const std::string& text) {
  if (log_enabled()) log_line(level, kCategory, text);
}

// 0 when the whole text went out, else the socket error number.
int server_ssdp_send_to(const std::string& ip, uint16_t port, const std::string& text) {
  // Held over both the load and the send, so that the SSDP thread cannot close the handle between
  // them.
  std::lock_guard<std::mutex> lock(g_ssdp.sendMutex);
  platform::SocketHandle s = g_ssdp.socket.load(std::memory_order_acquire);
  if (s == platform::kNoSocket) return -1;
  if (platform::udp_send_to(s, text, ip, port)) return 0;
  int error = platform::last_socket_error();
  // A failed send with no error number becomes -1, because 0 means success to the callers.
  return error != 0 ? error : -1;
}

void log_search(SsdpSearchLogGate& gate, const std::string& ip, uint16_t port, const std::string& st,
                bool answered) {
  if (!(log_enabled() && log_info_on())) return;
  if (!gate.due(ip, st)) return;
  info("search from " + ip + ":" + std::to_string(port) + " for " + (st.empty() ? std::string("?") : st) +
       (answered ? " - answered" : ""));
}

}  // namespace

const std::string& server_upnp_server() {
  static const std::string text = upnp_server_text("Vestamar/0.3.5");
  return text;
}

// Sends one message per target and returns how many went out. A failure does not stop the rest;
// its number is appended to errors after a blank.
int server_ssdp_notify(const std::string& nts, std::string* errors) {
  int sent = 0;
  for (const auto& target : ssdp_targets(g_ssdp.device)) {
    int error = server_ssdp_send_to(
        kSsdpGroup, kSsdpPort,
        ssdp_notify_text(server_upnp_server(), g_ssdp.address, g_ssdp.httpPort, g_ssdp.device,
                         target, nts));
    if (error == 0)
      ++sent;
    else if (errors)
      *errors += " " + std::to_string(error);
  }
  return sent;
}

void server_ssdp_thread(ServerConfig cfg, std::string address, AdvertisedDevice device) {
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
  g_ssdp.address = address;
  g_ssdp.device = device;
  g_ssdp.httpPort = cfg.httpPort;

  static const SsdpSocketTexts kTexts = {
      "could not bind SSDP socket to port 1900", " - trying any interface",
      "could not join the SSDP multicast group - discovery may not work",
      "could not set the outbound multicast interface to "};
  platform::SocketHandle s = ssdp_open_socket(address, kTexts, [](int level, const std::string& text) {
    if (level == kLogInfo)
      info(text);
    else
      warn(level, text);
  });
  // The socket stays unset here, so a later server_ssdp_byebye returns without sending.
  if (s == platform::kNoSocket) return;
  // Published last: the other entry points read the fields above only after seeing it.
  g_ssdp.socket.store(s, std::memory_order_release);

  info(std::string("SSDP responder listening on ") + kSsdpGroup + ":" +
       std::to_string(kSsdpPort) + ", advertising " + ssdp_location(address, cfg.httpPort, device));
  server_ssdp_notify("ssdp:alive", nullptr);
  auto last_announce = SteadyClock::now();

  SsdpSearchLogGate search_log;
  SearchReplyGate reply_gate;
  std::string buffer(kSsdpMaxDatagram, '\0');
  // The flag is looked at between receives, so a stop takes effect once ssdp_receive_search
  // returns. If it was cleared before this thread started, the loop is skipped and the goodbye
  // below still follows the first alive.
  while (g_ssdp.running.load()) {
    const std::optional<SsdpSearch> search =
        ssdp_receive_search(s, buffer, last_announce, kServerSsdpAnnounceSec);
    // Checked again because the stop may have come during the receive, and a reply after the
    // goodbye would make the server look present.
    if (search && g_ssdp.running.load()) {
      const std::vector<std::string> targets = ssdp_targets_for(search->st, device);
      // The gate is asked only about searches that match, and gets the target count because each
      // target costs one reply.
      const bool answer = !targets.empty() && reply_gate.allow(search->ip, targets.size());
      log_search(search_log, search->ip, search->port, search->st, answer);
      if (answer)
        for (const auto& target : targets)
          server_ssdp_send_to(search->ip, search->port,
                              ssdp_reply_text(server_upnp_server(), address, cfg.httpPort, device, target));
    }
    if (SteadyClock::now() - last_announce >= std::chrono::seconds(kServerSsdpAnnounceSec)) {
      server_ssdp_notify("ssdp:alive", nullptr);
      last_announce = SteadyClock::now();
    }
  }
  // exchange returns the old value, so just one side sees false. If server_ssdp_byebye was first,
  // the socket stays open, as that function may still be sending.
  if (!g_ssdp.goodbye.exchange(true)) {
    server_ssdp_notify("ssdp:byebye", nullptr);
    // Taken after the notify, which locks the same mutex for each send and would deadlock.
    // Clearing the handle before closing makes a waiting sender get -1 instead of using a closed
    // socket.
    std::lock_guard<std::mutex> lock(g_ssdp.sendMutex);
    g_ssdp.socket.store(platform::kNoSocket, std::memory_order_release);
    platform::close_socket_handle(s);
  }
}

void server_ssdp_byebye() {
  g_ssdp.running.store(false);
  if (g_ssdp.socket.load(std::memory_order_acquire) == platform::kNoSocket) return;
  if (g_ssdp.goodbye.exchange(true)) return;
  std::string errors;
  int sent = server_ssdp_notify("ssdp:byebye", &errors);
  std::this_thread::sleep_for(kByebyeRepeatDelay);
  sent += server_ssdp_notify("ssdp:byebye", &errors);
  // Two rounds over the same targets: with five targets 10 are planned, and one failed send logs 9
  // of 10.
  const size_t planned = 2 * ssdp_targets(g_ssdp.device).size();
  info("said goodbye on the network: " + std::to_string(sent) + " of " + std::to_string(planned) +
       " messages sent" + (errors.empty() ? std::string() : ", errors:" + errors));
  std::this_thread::sleep_for(kByebyeSettleDelay);
}
