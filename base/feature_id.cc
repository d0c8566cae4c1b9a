/*
 * Reads a feature identity from text or a URL, writes it back as text and compares identities. A
 * URL is first cut down to one parameter value, which then takes the same way as any other text:
 * through the constructor to the parser, and on success to setValid. That method stores both
 * numbers together with the key derived from them, so the key cannot fall out of step. A failed
 * parse leaves the zero defaults in place.
 */
#include "base/feature_id.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "base/string_utilities.h"

namespace qvtcore::model {

namespace {

constexpr unsigned long long kLow48 = (1ull << 48) - 1;

// Rotates left by 4 within 48 bits: the top four bits come back at the bottom, so 0x800000000001
// becomes 0x18. `x` must be below 2^48, or its higher bits would leak in through the right shift.
unsigned long long rotate48(unsigned long long x) { return ((x << 4) & kLow48) | (x >> 44); }

// Treats the cell id and fingerprint as one 128-bit number and cuts it from the top into 48, 48
// and 32 bits. For 0x1a and 0x2b, `high` is 0, `middle` is 0x1a00000000 and rotates to
// 0x1a000000000, and the key is 0x1a00000002b. Different pairs can share a key.
unsigned long long derivedKey(unsigned long long cell, unsigned long long fp) {
  const unsigned long long high = cell >> 16;
  const unsigned long long middle = ((cell & 0xFFFF) << 32) | (fp >> 32);
  const unsigned long long low = fp & 0xFFFFFFFF;
  return rotate48(rotate48(high) ^ middle) ^ low;
}

int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v;
}

// Digits of `base` from `pos` as an unsigned 64-bit number; at least one
// digit, no sign, no overflow.
std::optional<unsigned long long> readUnsigned(std::string_view text, std::size_t& pos, int base) {
  unsigned long long value = 0;
  const std::size_t start = pos;
  while (pos < text.size()) {
    const int d = digitValue(text[pos], base);
    if (d < 0) break;
    // Tested before multiplying, because unsigned arithmetic would wrap silently. In base 10,
    // 1844674407370955161 may still take a 5, giving 2^64 - 1, but a 6 lowers the limit to ...160
    // and is refused.
    if (value > (~0ull - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

bool isStreamWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

FeatureID::FeatureID(unsigned long long fingerprint) { setValid(0, fingerprint); }

FeatureID::FeatureID(unsigned long long cellId, unsigned long long fingerprint) { setValid(cellId, fingerprint); }

FeatureID::FeatureID(const char* text) {
  unsigned long long cellId = 0;
  unsigned long long fingerprint = 0;
  if (GetCellIdAndFingerprintFromString(text, &cellId, &fingerprint)) setValid(cellId, fingerprint);
}

void FeatureID::setValid(unsigned long long cellId, unsigned long long fingerprint) {
  cellId_ = cellId;
  fingerprint_ = fingerprint;
  key_ = derivedKey(cellId, fingerprint);
  valid_ = true;
}

std::string FeatureID::ServerString() const {
  if (!valid_) return {};
  // This form survives a round trip: the parser leaves the cell id alone for a decimal text, and
  // the constructor starts it at 0.
  if (cellId_ == 0) return utils::qvtutils::QVTx_StringPrintf("%llu", fingerprint_);
  return StringValue();
}

std::string FeatureID::StringValue() const {
  if (!valid_) return {};
  return utils::qvtutils::QVTx_StringPrintf("0x%llx:0x%llx", cellId_, fingerprint_);
}

bool FeatureID::IsEqualWithAllowedZeroCellID(const FeatureID& other) const {
  // Not transitive: (1, 5) and (2, 5) both match (0, 5) but not each other, so this cannot serve
  // as the equality of a set or map.
  if (cellId_ != 0 && other.cellId_ != 0) return key_ == other.key_;
  return fingerprint_ == other.fingerprint_;
}

bool GetCellIdAndFingerprintFromString(const char* text, unsigned long long* cellId,
                                       unsigned long long* fingerprint) {
  if (text == nullptr || *text == '\0') return false;
  const std::string_view all(text);
  if (all.find(':') == std::string_view::npos) {
    std::string_view part = all;
    // "a,b,42" gives 42, while a single comma is refused. A third comma stays in the part and
    // fails the digit check.
    if (const std::size_t first = all.find(','); first != std::string_view::npos) {
      const std::size_t second = all.find(',', first + 1);
      if (second == std::string_view::npos) return false;
      part = all.substr(second + 1);
    }
    // Leading white space counts towards the limit. The largest value has 20 digits, which leaves
    // room for one blank before it.
    if (part.empty() || part.size() > 21) return false;
    std::size_t pos = 0;
    while (pos < part.size() && isStreamWhiteSpace(part[pos])) ++pos;
    // Digits only: no sign, so "-1" is not read as 2^64 - 1.
    const std::optional<unsigned long long> value = readUnsigned(part, pos, 10);
    if (!value || pos != part.size()) return false;
    if (fingerprint) *fingerprint = *value;
    return true;
  }
  std::size_t pos = 0;
  if (!all.starts_with("0x")) return false;
  pos = 2;
  const std::optional<unsigned long long> cell = readUnsigned(all, pos, 16);
  if (!cell || pos >= all.size()) return false;
  // Needs no check for ':'. The rest of the text may hold only "0x" and hexadecimal digits, so the
  // colon found earlier can only be here.
  ++pos;  // the separator
  if (all.substr(pos, 2) != "0x") return false;
  pos += 2;
  const std::optional<unsigned long long> fp = readUnsigned(all, pos, 16);
  if (!fp || pos != all.size()) return false;
  if (cellId) *cellId = *cell;
  if (fingerprint) *fingerprint = *fp;
  return true;
}

FeatureID MakeFeatureIDWithURLString(const char* url) {
  if (url == nullptr || *url == '\0') return FeatureID();
  const std::string_view all(url);
  const std::size_t query = all.find('?');
  if (query == std::string_view::npos) return FeatureID();
  // A key counts only at the start of a parameter, so "srcid=" is no "cid=".
  auto valueStart = [&](std::string_view key) -> std::optional<std::size_t> {
    // The search begins at the '?', which no key starts with, so a match has a character before it
    // and `at - 1` stays in range.
    for (std::size_t at = all.find(key, query); at != std::string_view::npos; at = all.find(key, at + 1)) {
      if (all[at - 1] == '?' || all[at - 1] == '&') return at + key.size();
    }
    return std::nullopt;
  };
  // "ftid" wins wherever it stands in the query. If its value does not parse, the result is
  // invalid and "cid" is not tried.
  std::optional<std::size_t> start = valueStart("ftid=");
  if (!start) start = valueStart("cid=");
  if (!start) return FeatureID();
  const std::size_t end = all.find('&', *start);
  // Copied because the constructor needs a terminated string, and the view may end at an '&' in
  // the middle of the URL.
  const std::string value(all.substr(*start, end == std::string_view::npos ? std::string_view::npos : end - *start));
  return FeatureID(value.c_str());
}

}  // namespace qvtcore::model
