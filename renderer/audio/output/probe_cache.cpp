/*
 * Answers the sink's capability request from a small text file or, failing that, from a live probe
 * whose result it stores there. A line holds five fields joined by tabs: device name, back-end
 * letter, rates, bits and format table. sink_load_capabilities drives the path: probe_cache_read
 * first, then the active back end's probe, then probe_cache_write. Its outcome is kept in the
 * device-ready flag.
 */
#include "renderer/audio/output/probe_cache.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/fs/files.h"
#include "renderer/audio/output/wasapi_output.h"

namespace {

std::string g_path;
// Atomic because the render thread sets it after a hot-plug refresh while other threads may be
// reading it.
std::atomic<bool> g_device_ready{false};
// Both stay null until a kernel-streaming back end is plugged in; sink_load_capabilities checks
// each before the call.
BackendProbe g_ks_probe = nullptr;
BackendCaps g_ks_caps = nullptr;

// Reading takes one entry fewer than the array has, so the last slot stays zero and ends the list.
constexpr int kRatesWritten = 20, kRatesRead = 19;
constexpr int kBitsWritten = 4, kBitsRead = 3;

// A decimal number at p; false when there is none or it does not fit.
bool read_number(const char*& p, const char* end, uint32_t& v) {
  // from_chars accepts no leading space or sign, and on an error or overflow it leaves v as it
  // was.
  auto r = std::from_chars(p, end, v);
  if (r.ec != std::errc() || r.ptr == p) return false;
  p = r.ptr;
  return true;
}

// Numbers joined by ',' until something else follows one.
void read_list(const std::string& field, uint32_t* out, int max) {
  // "48000,44100" fills two slots. "48000,x" fills one and leaves the rest as the caller zeroed
  // them.
  const char* p = field.data();
  const char* end = p + field.size();
  for (int i = 0; i < max; ++i) {
    if (!read_number(p, end, out[i])) return;
    if (p == end || *p != ',') return;
    ++p;
  }
}

void read_table(const std::string& field, FormatSupportTable* t) {
  const char* p = field.data();
  const char* end = p + field.size();
  while (t->count < kFormatTableEntries) {
    // An entry is parsed whole before count grows, so a torn one adds no row:
    // "44100:24:1:0;48000:16" gives a single row, 44100 Hz at 24 bits, packed but not padded.
    uint32_t v[4];
    for (int k = 0; k < 4; ++k) {
      if (!read_number(p, end, v[k])) return;
      if (k < 3) {
        if (p == end || *p != ':') return;
        ++p;
      }
    }
    const int i = t->count++;
    t->rate[i] = v[0];
    t->valid_bits[i] = v[1];
    t->packed_ok[i] = v[2] ? 1 : 0;
    t->padded_ok[i] = v[3] ? 1 : 0;
    const char* semi = static_cast<const char*>(std::memchr(p, ';', end - p));
    if (!semi) return;
    p = semi + 1;
  }
}

std::vector<std::string> split_tabs(const std::string& line, int max_fields) {
  std::vector<std::string> f;
  size_t start = 0;
  // Splitting stops one field early, so the last field takes the rest of the line with any further
  // tabs.
  while (static_cast<int>(f.size()) < max_fields - 1) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) break;
    f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  f.push_back(line.substr(start));
  return f;
}

}  // namespace

void probe_cache_set_path(const char* path) {
  g_path = path ? std::string(path).substr(0, kProbeCachePathMax) : std::string();
}

const std::string& probe_cache_path() { return g_path; }

bool sink_device_ready() { return g_device_ready; }
void sink_set_device_ready(bool ready) { g_device_ready = ready; }

void probe_cache_set_kernel_streaming(BackendProbe probe, BackendCaps caps) {
  g_ks_probe = probe;
  g_ks_caps = caps;
}

bool probe_cache_load(std::string& text) {
  // Cleared first because probe_cache_write ignores the result: after a failed load it builds the
  // file from empty text.
  text.clear();
  if (g_path.empty()) return false;
  std::FILE* f = std::fopen(g_path.c_str(), "rb");
  if (!f) return false;
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    data.append(buf, n);
    // Ends the reading of an oversized file early; one of exactly 1 MiB is still accepted.
    if (data.size() > kProbeCacheMaxBytes) break;
  }
  bool err = std::ferror(f);
  std::fclose(f);
  if (err || data.size() > kProbeCacheMaxBytes) return false;
  text = std::move(data);
  return true;
}

bool probe_cache_read(const char* device, char letter, uint32_t* rates, uint32_t* bits,
                      FormatSupportTable* table) {
  std::string text;
  if (!device || !probe_cache_load(text)) return false;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> f = split_tabs(line, 5);
    if (f.size() < 5 || f[0] != device || f[1].size() != 1 || f[1][0] != letter) continue;
    // The caller's lists are touched only once a line matches, so a plain miss leaves them alone.
    std::memset(rates, 0, sizeof(uint32_t) * kRatesWritten);
    read_list(f[2], rates, kRatesRead);
    std::memset(bits, 0, sizeof(uint32_t) * kBitsWritten);
    read_list(f[3], bits, kBitsRead);
    if (table) {
      std::memset(table, 0, sizeof *table);
      read_table(f[4], table);
    }
    // A matching line without a usable first rate is no hit; the search goes on and the caller may
    // end up probing.
    if (rates[0] != 0) return true;
  }
  return false;
}

void probe_cache_write(const char* device, char letter, const uint32_t* rates,
                       const uint32_t* bits, const FormatSupportTable* table) {
  if (g_path.empty() || !device || !*device || !rates || rates[0] == 0) return;
  // A name with a tab or a line break would tear the file's lines apart.
  if (std::strpbrk(device, "\t\r\n")) return;
  std::string old;
  probe_cache_load(old);
  // The tab belongs to the compared prefix, so writing "DAC" keeps the line of "DAC 2". The
  // back-end letter is not compared: a device's line for the other back end is replaced too.
  const std::string own = std::string(device) + "\t";
  std::string text;
  std::stringstream in(old);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.compare(0, own.size(), own) == 0) continue;
    text += line + "\n";
  }
  using std::to_string;
  // The fields after the name and letter look like "48000,44100", "24,16" and
  // "48000:24:1:1;44100:24:1:0".
  text += std::string(device) + "\t" + letter + "\t";
  for (int i = 0; i < kRatesWritten && rates[i]; ++i) text += (i ? "," : "") + to_string(rates[i]);
  text += '\t';
  for (int i = 0; bits && i < kBitsWritten && bits[i]; ++i) text += (i ? "," : "") + to_string(bits[i]);
  text += '\t';
  for (int i = 0; table && i < table->count && i < kFormatTableEntries; ++i)
    text += (i ? ";" : "") + to_string(table->rate[i]) + ":" + to_string(table->valid_bits[i]) + ":" +
            to_string(table->packed_ok[i]) + ":" + to_string(table->padded_ok[i]);
  text += '\n';
  // A failed write leaves the old file as it was.
  platform::write_file_whole(g_path, text);
}

bool sink_load_capabilities(const char* device, uint32_t* rates, uint32_t* bits, bool preset) {
  // Down from the start, so each early return leaves the device not ready.
  g_device_ready = false;
  const bool ks = active_output_backend() == OutputBackend::KernelStreaming;
  const char letter = backend_cache_letter(active_output_backend());
  // This is the back end's own table, so a cache hit also fills what WASAPI later negotiates its
  // format with.
  FormatSupportTable* table = ks ? (g_ks_caps ? g_ks_caps() : nullptr) : wasapi_caps();
  if (!device || !*device || std::strcmp(device, kDefaultDevice) == 0) return false;
  // Preset rates come from the settings, not from the device, so with them the cache is neither
  // read nor written.
  if (!preset && probe_cache_read(device, letter, rates, bits, table)) {
    g_device_ready = true;
    return true;
  }
  bool ok = ks ? (g_ks_probe && g_ks_probe(device, rates, bits, preset))
               : wasapi_probe(device, rates, bits, preset);
  if (ok && !preset) probe_cache_write(device, letter, rates, bits, table);
  g_device_ready = ok;
  return ok;
}
