#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Our own reading of a Range header against a content length. The HTTP library's own
// answers past the end of a provider's content are wrong, so every range it sees has
// been checked and clamped here first.

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive, always below the length
};

enum class RangeAnswer {
  kWhole,          // no usable Range header: 200 with the whole content
  kPartial,        // 206 with `ranges`
  kUnsatisfiable,  // 416
};

struct RangePlan {
  RangeAnswer answer = RangeAnswer::kWhole;
  std::vector<ByteRange> ranges;
};

// More ranges than this in one header, or ranges that overlap to more bytes than the
// content holds, are not worth a multipart answer: the whole content is sent instead.
inline constexpr size_t kMaxByteRanges = 16;

RangePlan plan_byte_ranges(const std::string& header, uint64_t length);
// Bytes the ranges cover (with overlaps counted twice, as they are sent).
uint64_t planned_bytes(const RangePlan& plan, uint64_t length);

// The body of a multipart/byteranges answer: for each range a head ("--boundary",
// Content-Type, Content-Range with the content length), then its bytes; one closing line.
struct MultipartRanges {
  struct Part {
    std::string head;  // everything before the range's bytes, its leading CRLF included
    ByteRange range;
  };
  std::string boundary;
  std::vector<Part> parts;
  std::string tail;      // the closing boundary line
  uint64_t size = 0;     // of the whole body
};

MultipartRanges plan_multipart(const std::vector<ByteRange>& ranges, uint64_t length,
                               const std::string& mime, const std::string& boundary);
// A boundary no file can be expected to hold by chance.
std::string make_multipart_boundary();
