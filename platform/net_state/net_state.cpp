/*
 * Reads links, routes and IPv4 addresses from the kernel over rtnetlink and watches them for
 * changes. Queries go through netlink_dump, which opens a socket for one request and passes each
 * answer message to a parser; the public functions then join the results by interface index.
 * Nothing is cached, so each query sees the state at the time of its dumps. The subscription
 * instead keeps a socket joined to the kernel's change groups and a thread that waits on it, with
 * an eventfd to stop that thread.
 */
#include "platform/net_state/net_state.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Limits each wait for a batch of answers, not the dump as a whole.
constexpr int kDumpTimeoutMs = 2000;

struct Link {
  std::string name;
  unsigned type = 0;
  unsigned flags = 0;
};

// The gateway mark is kept per hop, because a multipath route can leave on several interfaces,
// some through a gateway and some directly.
struct Route {
  bool is_default = false;
  std::vector<std::pair<int, bool>> hops;  // interface index, through a gateway
};

// The groups value is a bit mask of kernel notifications to receive; 0 gives a socket for requests
// and their answers only. The caller owns the descriptor returned.
int open_route_socket(unsigned groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  struct sockaddr_nl sa {};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one dump request and hands every answer message to `each`; false on failure.
bool netlink_dump(int type, unsigned char family,
                  const std::function<void(const struct nlmsghdr*)>& each) {
  int fd = open_route_socket(0);
  if (fd < 0) return false;
  struct {
    struct nlmsghdr nh;
    struct rtgenmsg g;
  } req {};
  // NLMSG_LENGTH adds the 16-byte header to the 1-byte payload, so 17 bytes are sent, without the
  // padding at the end of the struct.
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg));
  req.nh.nlmsg_type = static_cast<unsigned short>(type);
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.g.rtgen_family = family;
  if (::send(fd, &req, req.nh.nlmsg_len, 0) < 0) {
    ::close(fd);
    return false;
  }
  std::vector<char> buf(32768);
  bool ok = false, finished = false;
  // The answer may span several datagrams with several messages in each. Only NLMSG_DONE makes the
  // dump a success; a time-out, a receive error or NLMSG_ERROR ends it with ok still false, and
  // messages already passed to `each` are not taken back.
  while (!finished) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kDumpTimeoutMs) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // NLMSG_NEXT also lowers n by the aligned message length, so NLMSG_OK checks against the bytes
    // still left.
    for (auto* nh = reinterpret_cast<struct nlmsghdr*>(buf.data());
         NLMSG_OK(nh, static_cast<unsigned>(n)); nh = NLMSG_NEXT(nh, n)) {
      if (nh->nlmsg_type == NLMSG_DONE) {
        ok = finished = true;
        break;
      }
      if (nh->nlmsg_type == NLMSG_ERROR) {
        finished = true;
        break;
      }
      each(nh);
    }
  }
  ::close(fd);
  return ok;
}

// Gives pairs in the order the kernel sent them, not a map, because list_ipv4_addresses orders its
// result by this list.
std::vector<std::pair<int, Link>> read_links() {
  std::vector<std::pair<int, Link>> links;
  netlink_dump(RTM_GETLINK, AF_UNSPEC, [&](const struct nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<const struct ifinfomsg*>(NLMSG_DATA(nh));
    Link l;
    l.type = ifi->ifi_type;
    l.flags = ifi->ifi_flags;
    int len = static_cast<int>(IFLA_PAYLOAD(nh));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == IFLA_IFNAME) l.name = static_cast<const char*>(RTA_DATA(a));
    links.emplace_back(ifi->ifi_index, l);
  });
  return links;
}

std::vector<Route> read_routes() {
  std::vector<Route> routes;
  netlink_dump(RTM_GETROUTE, AF_INET, [&](const struct nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<const struct rtmsg*>(NLMSG_DATA(nh));
    // Leaves out local, broadcast and blackhole entries, among others, which do not lead to
    // another host.
    if (rt->rtm_type != RTN_UNICAST) return;
    // This header field has only 8 bits. A RTA_TABLE attribute carries the full number and
    // replaces it, so the table can be checked only after the attribute loop.
    unsigned table = rt->rtm_table;
    int oif = 0;
    bool gateway = false;
    Route r;
    // A destination prefix of length 0 matches any address, which is what makes a route the
    // default.
    r.is_default = rt->rtm_dst_len == 0;
    int len = static_cast<int>(RTM_PAYLOAD(nh));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE) table = *static_cast<const unsigned*>(RTA_DATA(a));
      else if (a->rta_type == RTA_OIF) oif = *static_cast<const int*>(RTA_DATA(a));
      else if (a->rta_type == RTA_GATEWAY) gateway = true;
      else if (a->rta_type == RTA_MULTIPATH) {
        // Next hops lie packed one after another, each with its own attributes counted in
        // rtnh_len. The loop condition demands a complete header, a length no smaller than that
        // header, without which the walk could stand still, and an end within mlen. The step
        // lowers mlen before moving nhp, as both use the current hop's length.
        int mlen = static_cast<int>(RTA_PAYLOAD(a));
        for (auto* nhp = static_cast<const struct rtnexthop*>(RTA_DATA(a));
             mlen >= static_cast<int>(sizeof(*nhp)) && nhp->rtnh_len >= sizeof(*nhp) &&
             static_cast<int>(nhp->rtnh_len) <= mlen;
             mlen -= RTNH_ALIGN(nhp->rtnh_len), nhp = RTNH_NEXT(nhp)) {
          bool hop_gw = false;
          int alen = static_cast<int>(nhp->rtnh_len - sizeof(*nhp));
          for (auto* ha = RTNH_DATA(nhp); RTA_OK(ha, alen); ha = RTA_NEXT(ha, alen))
            if (ha->rta_type == RTA_GATEWAY) hop_gw = true;
          r.hops.emplace_back(nhp->rtnh_ifindex, hop_gw);
        }
      }
    }
    if (table != RT_TABLE_MAIN) return;
    // A single-path route names its interface in RTA_OIF. Where that is absent, as in a multipath
    // route, oif stays 0, which is no valid interface index, and no extra hop is added.
    if (oif != 0) r.hops.emplace_back(oif, gateway);
    routes.push_back(r);
  });
  return routes;
}

// Both flags are needed: an interface that is switched on but has no carrier shows IFF_UP without
// IFF_RUNNING.
bool is_up(unsigned flags) { return (flags & IFF_UP) && (flags & IFF_RUNNING); }

bool is_tunnel_type(unsigned type) {
  switch (type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    // Devices without a link layer, such as tun devices, report this type.
    case ARPHRD_NONE:
      return true;
    default:
      return false;
  }
}

std::string subnet_text(const void* address, int prefix) {
  struct in_addr net;
  // Copied rather than cast, so the attribute data needs no particular alignment.
  std::memcpy(&net, address, sizeof net);
  prefix = std::clamp(prefix, 0, 32);
  uint32_t mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
  net.s_addr = htonl(ntohl(net.s_addr) & mask);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &net, text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

// Owns both descriptors and the thread once construction has succeeded. The callback runs on that
// thread, so it must not destroy this object: the destructor would then join its own thread.
class NetlinkSubscription : public NetworkChangeSubscription {
 public:
  NetlinkSubscription(int sock, int wake, std::function<void()> cb)
      : sock_(sock), wake_(wake), thread_([this, cb = std::move(cb)]() { run(cb); }) {}
  ~NetlinkSubscription() override {
    // The write makes wake_ readable, which gets run out of its endless poll. The descriptors are
    // closed only after the join, since until then the thread may still use them.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(sock_);
    ::close(wake_);
  }

 private:
  void run(const std::function<void()>& cb) {
    std::vector<char> buf(16384);
    for (;;) {
      struct pollfd p[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake-up is looked at before the socket, so destruction does not start another callback
      // even when changes are pending.
      if (r < 0 || (p[1].revents & POLLIN)) return;
      if (p[0].revents & POLLIN) {
        // Drain the whole burst, then call back once; an overrun still means "changed".
        for (;;) {
          ssize_t n = ::recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
          break;
        }
        // The messages themselves are thrown away; the callback has to query the state again to
        // learn what changed.
        cb();
      } else if (p[0].revents & (POLLERR | POLLHUP)) {
        return;
      }
    }
  }
  int sock_;
  int wake_;
  // Declared last so that it is initialised last: the thread starts at once and reads sock_ and
  // wake_.
  std::thread thread_;
};

}  // namespace

// Takes three dumps in turn, links, routes and addresses, and joins them by interface index. They
// are not one snapshot, so an address may name an interface that the link dump did not have.
std::vector<Ipv4Address> list_ipv4_addresses() {
  auto links = read_links();
  std::map<int, Link> by_index(links.begin(), links.end());
  std::map<int, bool> gateway_on;
  for (const auto& r : read_routes())
    for (const auto& [ifindex, gw] : r.hops)
      if (gw) gateway_on[ifindex] = true;

  std::map<int, std::vector<Ipv4Address>> per_link;
  netlink_dump(RTM_GETADDR, AF_INET, [&](const struct nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<const struct ifaddrmsg*>(NLMSG_DATA(nh));
    if (ifa->ifa_family != AF_INET) return;
    // The header holds only the low 8 flag bits; IFA_FLAGS, when present, brings the full set and
    // replaces them.
    unsigned flags = ifa->ifa_flags;
    const void* local = nullptr;
    const void* address = nullptr;
    int len = static_cast<int>(IFA_PAYLOAD(nh));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
      else if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
      else if (a->rta_type == IFA_FLAGS) flags = *static_cast<const unsigned*>(RTA_DATA(a));
    }
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so the
    // local one wins when both are there.
    const void* own = local ? local : address;
    if (!own) return;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, own, text, sizeof text)) return;
    Ipv4Address out;
    out.address = text;
    out.prefix_length = ifa->ifa_prefixlen;
    out.subnet = subnet_text(own, ifa->ifa_prefixlen);
    out.preferred = !(flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED));
    int index = static_cast<int>(ifa->ifa_index);
    // For an interface without a link entry, the name stays empty and the flags taken from the
    // link stay false.
    if (auto it = by_index.find(index); it != by_index.end()) {
      out.interface_name = it->second.name;
      out.interface_up = is_up(it->second.flags);
      out.loopback = it->second.type == ARPHRD_LOOPBACK || (it->second.flags & IFF_LOOPBACK);
      out.tunnel = is_tunnel_type(it->second.type);
    }
    out.has_gateway = gateway_on.count(index) > 0;
    per_link[index].push_back(out);
  });

  std::vector<Ipv4Address> result;
  // Addresses come out in link order. Each group is erased once copied, so the loop after this one
  // adds only addresses whose interface was not listed.
  for (const auto& [index, link] : links) {
    auto it = per_link.find(index);
    if (it == per_link.end()) continue;
    result.insert(result.end(), it->second.begin(), it->second.end());
    per_link.erase(it);
  }
  for (auto& [index, rest] : per_link) result.insert(result.end(), rest.begin(), rest.end());
  return result;
}

bool has_default_route() {
  auto links = read_links();
  std::map<int, Link> by_index(links.begin(), links.end());
  for (const auto& r : read_routes()) {
    if (!r.is_default) continue;
    for (const auto& hop : r.hops) {
      auto it = by_index.find(hop.first);
      // One usable hop is enough: a multipath default route counts even when its other interfaces
      // are down.
      if (it != by_index.end() && is_up(it->second.flags) && !(it->second.flags & IFF_LOOPBACK))
        return true;
    }
  }
  return false;
}

std::unique_ptr<NetworkChangeSubscription> subscribe_network_changes(std::function<void()> callback) {
  int sock = open_route_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
  if (sock < 0) return nullptr;
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(sock);
    return nullptr;
  }
  // If the thread cannot be started, the constructor throws and the destructor does not run, so
  // both descriptors are still this function's to close.
  try {
    return std::make_unique<NetlinkSubscription>(sock, wake, std::move(callback));
  } catch (...) {
    ::close(sock);
    ::close(wake);
    return nullptr;
  }
}

}  // namespace platform
