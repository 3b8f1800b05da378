// What the parse of a JSON body builds, reckoned from its bytes before it is
// parsed (JsonBuild), and the share of it a listing may take: the bound that
// lets a listing be refused before json.loads builds it.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tct::skills {

// The most memory the parse of a JSON body (json.loads of bytes) takes at
// once, reckoned from the body before it is parsed, a little above what
// CPython takes. Two steps, one after the other:
// - the decoding: the body's bytes, held while they are decoded, and the
//   decoder's buffer of as many characters as the body has bytes, copied
//   into a wider one each time a wider character comes, the narrower copy
//   held meanwhile; a body that is no well-formed UTF-8 (a surrogate written
//   out, which "surrogatepass" takes, or a byte the decoding refuses) sends
//   the decoder to its error handler, whose error holds a copy of the whole
//   body from then on;
// - the parse: the text the body decodes to, each string of the value (its
//   characters at the width its widest character needs), and each
//   container, member, key and number. A string with an escape is built in a
//   buffer a quarter larger than what it has so far, grown (copied when it
//   cannot grow in place) or copied into one of twice or four times the
//   width while the narrower copy is held: it takes up to two and a half
//   times its final size while it is built.
// A listing's bytes alone say little of it: a body of 3 bytes per empty
// object builds some 70 bytes for each, and one astral character widens
// the whole decoded text to 4 bytes a character.
class JsonBuild {
 public:
  static size_t of(const unsigned char* p, size_t n) {
    // A body json.loads reads as UTF-16 or UTF-32 (a byte-order mark, or a
    // NUL among its first two bytes): its worst, a container of 2 bytes
    // per member a character of it.
    if (n >= 2 && (p[0] == 0 || p[1] == 0 || (p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE)))
      return 64 * n;
    JsonBuild b(p, n);
    b.scan();
    const size_t decoding = 2 * kStrHead + n + (b.malformed_ ? kStrHead + n : 0) + n * std::max<size_t>(1, b.widened_);
    return std::max(decoding, b.cost_ + kStrHead + (b.chars_ + 1) * b.width_);
  }

 private:
  // A list that holds a member has an array of at least four slots: one
  // list inside another, as deep as the parse goes, takes 88 bytes a level.
  static constexpr size_t kStrHead = 56, kDict = 184, kList = 64, kMember = 24, kNumber = 32;
  // A member of an object, beyond kMember: its share of the object's table
  // and of the parse's table of the keys it has met, each held with the
  // table half its size while it grows (up to 110 bytes a key in all).
  static constexpr size_t kKey = 96;
  const unsigned char* p_;
  size_t n_, i_ = 0;
  size_t cost_ = 0;     // strings, containers, members, numbers
  size_t chars_ = 0;    // characters of the decoded body
  size_t width_ = 1;    // bytes a character of the decoded body
  int kind_ = 0;        // the decoder's widest character so far: 0 ASCII, 1 other Latin-1, 2, 4 bytes
  size_t widened_ = 0;  // the most bytes a character of the decoder's two buffers at a widening
  bool malformed_ = false;  // the decoding calls its error handler

  JsonBuild(const unsigned char* p, size_t n) : p_(p), n_(n) {
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) i_ = 3;  // a UTF-8 byte-order mark is dropped
  }
  // One character of UTF-8 at i_: its length in bytes and the width it
  // takes in a text. A surrogate written out ("surrogatepass" decodes it)
  // and a byte the decoding refuses (taken alone, at the widest) mark the
  // body malformed.
  std::pair<size_t, size_t> utf8_char() {
    const unsigned char c = p_[i_];
    if (c < 0x80) return {1, 1};
    // The range of the byte after the lead (the rest are 0x80-0xBF), as
    // well-formed UTF-8 has it.
    size_t length = 0, width = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) length = 2, width = c <= 0xC3 ? 1 : 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, width = 2, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, width = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    bool well_formed = length > 0 && i_ + length <= n_;
    for (size_t k = 1; well_formed && k < length; ++k) {
      const unsigned char b = p_[i_ + k];
      well_formed = b >= (k == 1 ? low : 0x80) && b <= (k == 1 ? high : 0xBF);
    }
    if (well_formed) return {length, width};
    malformed_ = true;
    const bool surrogate = c == 0xED && i_ + 3 <= n_ && p_[i_ + 1] >= 0xA0 && p_[i_ + 1] <= 0xBF &&
                           p_[i_ + 2] >= 0x80 && p_[i_ + 2] <= 0xBF;
    return surrogate ? std::pair<size_t, size_t>{3, 2} : std::pair<size_t, size_t>{1, 4};
  }
  void take_char(size_t bytes, size_t width) {
    i_ = std::min(n_, i_ + bytes);
    ++chars_;
    const int kind = width > 1 ? (int)width : bytes > 1 ? 1 : 0;
    if (kind > kind_) {
      width_ = std::max(width_, width);
      widened_ = std::max<size_t>(widened_, (kind_ > 1 ? kind_ : 1) + width);
      kind_ = kind;
    }
  }
  static int hex(unsigned char c) {
    static constexpr auto kDigits = [] {
      std::array<signed char, 256> t{};
      for (int c = 0; c < 256; ++c)
        t[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      return t;
    }();
    return kDigits[c];
  }
  // The end of the run of ASCII characters other than the quote and the
  // backslash from i (most of a listing's text), read eight bytes at a time.
  size_t plain_end(size_t i) const {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero_byte = [](uint64_t v) { return (v - ones) & ~v & highs; };
    for (uint64_t v; i + 8 <= n_; i += 8) {
      std::memcpy(&v, p_ + i, 8);
      if ((v & highs) | has_zero_byte(v ^ (ones * '"')) | has_zero_byte(v ^ (ones * '\\'))) break;
    }
    while (i < n_ && p_[i] < 0x80 && p_[i] != '"' && p_[i] != '\\') ++i;
    return i;
  }
  void string() {
    take_char(1, 1);  // the opening quote
    size_t length = 0, width = 1;
    bool escaped = false;
    while (i_ < n_) {
      const size_t run = plain_end(i_) - i_;
      i_ += run, chars_ += run, length += run;
      if (i_ >= n_ || p_[i_] == '"') break;
      ++length;
      if (p_[i_] == '\\') {
        escaped = true;
        if (i_ + 5 < n_ && p_[i_ + 1] == 'u') {
          const int h[4] = {hex(p_[i_ + 2]), hex(p_[i_ + 3]), hex(p_[i_ + 4]), hex(p_[i_ + 5])};
          const long v = (h[0] | h[1] | h[2] | h[3]) < 0 ? -1 : h[0] << 12 | h[1] << 8 | h[2] << 4 | h[3];
          if (v >= 0xD800 && v < 0xDC00) width = 4;  // with the low half after it, an astral character
          else if (v > 0xFF) width = std::max<size_t>(width, 2);
          i_ += 6, chars_ += 6;  // ASCII characters of the body
        } else {
          const size_t taken = std::min<size_t>(2, n_ - i_);
          i_ += taken, chars_ += taken;
        }
        continue;
      }
      for (;;) {  // a run of characters beyond ASCII
        auto [bytes, w] = utf8_char();
        width = std::max(width, w);
        take_char(bytes, w);
        // Three-byte characters of the kind met (most of the scripts beyond
        // Latin): all well-formed ones but those that start E0 or ED.
        if (kind_ >= 2 && width >= 2)
          while (i_ + 3 <= n_ && p_[i_] >= 0xE1 && p_[i_] <= 0xEF && p_[i_] != 0xED &&
                 (p_[i_ + 1] & 0xC0) == 0x80 && (p_[i_ + 2] & 0xC0) == 0x80)
            i_ += 3, ++chars_, ++length;
        if (i_ >= n_ || p_[i_] < 0x80) break;
        ++length;
      }
    }
    if (i_ < n_) take_char(1, 1);  // the closing quote
    const size_t size = (length + 1) * width;
    cost_ += escaped ? 2 * kStrHead + size * 5 / 2 + 1 : kStrHead + size;
  }
  void scan() {
    while (i_ < n_) {
      const unsigned char c = p_[i_];
      if (c == '"') {
        string();
        continue;
      }
      if (c == '{' || c == '[') {
        cost_ += (c == '{' ? kDict : kList) + kMember;
      } else if (c == ',') {
        cost_ += kMember;
      } else if (c == ':') {
        cost_ += kKey;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const size_t start = i_;
        while (i_ < n_ && (p_[i_] == '-' || p_[i_] == '+' || p_[i_] == '.' || p_[i_] == 'e' || p_[i_] == 'E' ||
                           (p_[i_] >= '0' && p_[i_] <= '9')))
          ++i_;
        chars_ += i_ - start;
        cost_ += kNumber + (i_ - start) / 2;
        continue;
      }
      if (c < 0x80) {
        ++i_, ++chars_;
        continue;
      }
      auto [bytes, w] = utf8_char();
      take_char(bytes, w);
    }
  }
};

// What the parse of a listing may build: four times MAX_LISTING_BYTES,
// above what a listing GitHub sends builds (1,000 entries, its most per
// folder, with paths of 1,000 bytes in any script: under 100 MiB).
inline constexpr size_t kListingBuildFactor = 4;

}  // namespace tct::skills
