#pragma once
// What the benchmarks of the running media server share: tiny FLAC files its scan takes
// as tracks, a free port, and the program started on its own data folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/spawn_program.h"

namespace benchsupport {

inline std::string big_endian(uint64_t v, int n) {
  std::string b;
  for (int i = n - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

inline std::string little_endian(uint64_t v, int n) {
  std::string b;
  for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

// The header of a 16-bit stereo 44.1 kHz FLAC file of `seconds` and a block of tags; no
// audio follows (nothing here decodes it).
inline std::string flac_header(const std::vector<std::string>& comments, uint32_t seconds = 10) {
  std::string si(18, '\0');
  const uint32_t rate = 44100;
  si[10] = static_cast<char>(rate >> 12);
  si[11] = static_cast<char>(rate >> 4);
  si[12] = static_cast<char>(((rate & 0xF) << 4) | (1 << 1));
  si[13] = static_cast<char>(15 << 4);
  si += big_endian(uint64_t{seconds} * rate, 4) + std::string(16, '\0');
  std::string vc = little_endian(6, 4) + "vendor" + little_endian(comments.size(), 4);
  for (const auto& c : comments) vc += little_endian(c.size(), 4) + c;
  return std::string("fLaC") + '\0' + big_endian(si.size(), 3) + si + '\x84' + big_endian(vc.size(), 3) + vc;
}

// A TCP connection to address:port with Nagle off, or -1.
inline int connect_tcp(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A port nobody listens on now.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The media server on `music` with its data (ini, cache) under `data`, logging into
// `dir`; its output is appended to dir/vestamar.out. The pid, or -1.
inline pid_t start_media_server(const std::string& program, const std::filesystem::path& dir,
                                const std::filesystem::path& data, const std::filesystem::path& music, int port) {
  if (!std::filesystem::exists(data / "Vestamar" / "Vestamar.ini")) {
    std::filesystem::create_directories(data / "Vestamar");
    std::ofstream(data / "Vestamar" / "Vestamar.ini")
        << "udn=uuid:6b1e6c3e-0b6a-4f7e-9d7c-0000benchmark\nhttpPort=" << port << "\neventPort=" << free_port()
        << "\nfolder=" << music.string() << "\ntagViews=0\nlogFile=" << (dir / "Vestamar.log").string()
        << "\nlogLevel=0\n";
  }
  return testsupport::spawn_program({program}, {"ProgramData=" + data.string()}, (dir / "vestamar.out").string(),
                                    true);
}

}  // namespace benchsupport
