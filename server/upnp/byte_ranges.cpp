/*
 * Turns a Range header into checked, inclusive ranges and lays out the multipart body for several
 * of them. plan_byte_ranges splits the list, read_one_range judges and clamps one element, and
 * planned_bytes measures what would be sent. A malformed header leads to the whole content, while
 * a well-formed one that selects nothing leads to 416. plan_multipart then expects ranges that
 * have passed this check, together with a boundary.
 */
#include "server/upnp/byte_ranges.h"

#include <cstdio>
#include <mutex>
#include <random>

#include "shared/text/ascii.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string trim_blanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) ++a;
  while (b > a && is_blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Decimal digits only; a value beyond 64 bits saturates, which clamps like any large one.
bool parse_count(const std::string& s, uint64_t& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The division tests for overflow before the multiplication can wrap. Once saturated the value
    // stays at the maximum, whatever digits follow.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return true;
}

// The outcomes weigh differently: kBad discards the whole header, kReversed makes the answer
// unsatisfiable, and kOutside drops only that one range.
enum class OneRange { kBad, kReversed, kOutside, kRange };

OneRange read_one_range(const std::string& item, uint64_t length, ByteRange& out) {
  // Splits at the first dash, so in "1-2-3" the second half is "2-3", which is no number, and the
  // element is bad. A lone "-" is bad too.
  const size_t dash = item.find('-');
  if (dash == std::string::npos) return OneRange::kBad;
  const std::string a = trim_blanks(item.substr(0, dash));
  const std::string b = trim_blanks(item.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    uint64_t suffix = 0;
    if (!parse_count(b, suffix)) return OneRange::kBad;
    if (suffix == 0 || length == 0) return OneRange::kOutside;
    // A suffix counts from the end: with length 1000, "-200" gives 800 to 999 and "-5000" gives 0
    // to 999. The test for length 0 above keeps length - 1 from wrapping.
    out.first = suffix >= length ? 0 : length - suffix;
    out.last = length - 1;
    return OneRange::kRange;
  }
  if (!parse_count(a, first)) return OneRange::kBad;
  if (b.empty()) {
    // An open end becomes the largest value and is clamped below: "500-" of 1000 bytes ends at
    // 999.
    last = UINT64_MAX;
  } else {
    if (!parse_count(b, last)) return OneRange::kBad;
    if (last < first) return OneRange::kReversed;
  }
  if (first >= length) return OneRange::kOutside;
  out.first = first;
  out.last = last >= length ? length - 1 : last;
  return OneRange::kRange;
}

}  // namespace

RangePlan plan_byte_ranges(const std::string& header, uint64_t length) {
  RangePlan plan;
  const std::string text = trim_blanks(header);
  if (text.size() < 6) return plan;
  if (!ascii_iequals(std::string_view(text).substr(0, 6), "bytes=")) return plan;  // another unit: ignored, the whole content goes out

  std::vector<ByteRange> ranges;
  size_t items = 0;
  bool reversed = false;
  size_t pos = 6;
  // The <= gives an empty list one pass with an empty element. After the last element pos is size
  // + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = trim_blanks(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;  // empty list elements are allowed
    // Ranges outside the content count towards the limit as well; empty elements do not.
    if (++items > kMaxByteRanges) return RangePlan{};
    ByteRange r;
    switch (read_one_range(item, length, r)) {
      case OneRange::kBad: return RangePlan{};
      case OneRange::kReversed: reversed = true; break;
      case OneRange::kOutside: break;
      case OneRange::kRange: ranges.push_back(r); break;
    }
  }
  // Reached by "bytes=" or "bytes=,", which name no range at all.
  if (items == 0) return RangePlan{};
  if (reversed || ranges.empty()) {
    plan.answer = RangeAnswer::kUnsatisfiable;
    return plan;
  }
  // Has to be set before planned_bytes is called below: for kWhole that returns the length itself,
  // and the overlap test could not succeed.
  plan.answer = RangeAnswer::kPartial;
  plan.ranges = std::move(ranges);
  // Overlapping ranges that add up to more than the content would only multiply it.
  if (plan.ranges.size() > 1 && planned_bytes(plan, length) > length) return RangePlan{};
  return plan;
}

uint64_t planned_bytes(const RangePlan& plan, uint64_t length) {
  if (plan.answer == RangeAnswer::kWhole) return length;
  uint64_t sum = 0;
  // Both ends are inclusive, so 0 to 0 is one byte.
  for (const auto& r : plan.ranges) sum += r.last - r.first + 1;
  return sum;
}

MultipartRanges plan_multipart(const std::vector<ByteRange>& ranges, uint64_t length,
                               const std::string& mime, const std::string& boundary) {
  MultipartRanges m;
  m.boundary = boundary;
  for (const auto& r : ranges) {
    MultipartRanges::Part part;
    part.range = r;
    // From the second part on, the head begins with the line break that closes the bytes of the
    // range before it.
    part.head = (m.parts.empty() ? "" : "\r\n") + ("--" + boundary) + "\r\nContent-Type: " + mime +
                "\r\nContent-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                std::to_string(length) + "\r\n\r\n";
    // The size counts heads, range bytes and tail exactly as laid out, so a sender must write them
    // in this order with nothing added.
    m.size += part.head.size() + (r.last - r.first + 1);
    m.parts.push_back(std::move(part));
  }
  m.tail = "\r\n--" + boundary + "--\r\n";
  m.size += m.tail.size();
  return m;
}

std::string make_multipart_boundary() {
  static std::mutex mutex;
  static std::mt19937_64 gen(std::random_device{}());
  uint64_t a, b;
  {
    // The generator is shared by all threads and does not synchronize itself, so both numbers are
    // drawn under the lock.
    std::lock_guard<std::mutex> lock(mutex);
    a = gen();
    b = gen();
  }
  // Two numbers of 16 hex digits, padded with zeros, plus the terminator make 33.
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}
