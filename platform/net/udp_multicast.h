#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// IPv4 UDP sockets for the discovery responder: bind, group membership and datagrams.
namespace platform {

using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;

// The error number of the last failed socket call on this thread.
int last_socket_error();
void close_socket_handle(SocketHandle s);
// True for a dotted IPv4 address text.
bool is_ipv4_text(const std::string& text);

SocketHandle udp_open();
bool udp_set_reuse_address(SocketHandle s);
bool udp_bind_any(SocketHandle s, uint16_t port);
// Joins the group on the interface with the given address; an empty text joins on any.
bool udp_join_group(SocketHandle s, const std::string& group, const std::string& interface_ip);
bool udp_set_multicast_interface(SocketHandle s, const std::string& interface_ip);

constexpr int kReceiveNothing = -1;   // time-out or error
constexpr int kReceiveTooLong = -2;   // the datagram did not fit and was dropped

// Waits at most timeout_ms for one datagram. Returns its length, or one of the values above.
int udp_receive(SocketHandle s, char* buffer, std::size_t capacity, int timeout_ms,
                std::string& from_ip, uint16_t& from_port);
bool udp_send_to(SocketHandle s, const std::string& data, const std::string& ip, uint16_t port);

}  // namespace platform
