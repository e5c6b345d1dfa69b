#pragma once
// FLAC fixtures made with sox and flac at test time, and their reference decodes by
// `flac -d` as left-justified stereo frames (the first two channels of wider files).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace flacfixtures {

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Pink noise, so every bit of every sample is in use. extra goes to flac (e.g. "--ogg").
inline std::string make_flac(const std::string& dir, const std::string& name, int rate, int bits,
                             int channels, double seconds, const std::string& extra = "") {
  std::string wav = dir + "/" + name + ".wav";
  std::string out = dir + "/" + name + (extra.find("--ogg") != std::string::npos ? ".oga" : ".flac");
  std::ostringstream cmd;
  cmd << "sox -n -r " << rate << " -b " << bits << " -c " << channels << " " << wav << " synth "
      << seconds << " pinknoise gain -1 && flac -s -f " << extra << " -o " << out << " " << wav;
  EXPECT_TRUE(run(cmd.str())) << cmd.str();
  return out;
}

// `flac -d` of the file as interleaved left/right samples shifted to the top of 32 bits.
inline std::vector<int32_t> reference_frames(const std::string& path, int bits, int channels) {
  std::string raw = path + ".raw";
  std::string cmd = "flac -s -f -d --force-raw-format --endian=little --sign=signed " +
                    std::string(path.size() > 4 && path.substr(path.size() - 4) == ".oga" ? "--ogg " : "") +
                    "-o " + raw + " " + path;
  EXPECT_TRUE(run(cmd)) << cmd;
  std::string bytes = read_file(raw);
  size_t width = static_cast<size_t>(bits) / 8;
  size_t frame_bytes = width * static_cast<size_t>(channels);
  std::vector<int32_t> frames;
  frames.reserve(bytes.size() / frame_bytes * 2);
  for (size_t f = 0; f + frame_bytes <= bytes.size(); f += frame_bytes) {
    for (int c = 0; c < 2; ++c) {
      size_t ch = channels == 1 ? 0 : static_cast<size_t>(c);
      uint32_t v = 0;
      for (size_t b = 0; b < width; ++b)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[f + ch * width + b])) << (8 * b + (32 - bits));
      frames.push_back(static_cast<int32_t>(v));
    }
  }
  return frames;
}

}  // namespace flacfixtures
