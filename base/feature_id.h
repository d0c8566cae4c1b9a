#pragma once

// qvtcore::model::FeatureID: the identity of a map feature (a place, a road,
// a building) as the map service gives it, a cell id and a fingerprint, both
// unsigned 64-bit. In texts and URLs it is written "0x<cell>:0x<fingerprint>"
// in lower-case hexadecimal, or, for a feature without a cell, as the
// decimal fingerprint.
//
//   qvtcore::model::FeatureID id("0x1a:0x2b");
//   id.IsValid();        // true
//   id.ServerString();   // "0x1a:0x2b"
//   auto fromURL = qvtcore::model::MakeFeatureIDWithURLString("https://h/p?x=1&ftid=0x1:0x2");
//
// An identity that did not parse is invalid and all its fields are 0.
// Equality compares the cell id and the fingerprint only;
// IsEqualWithAllowedZeroCellID compares identities of which one may lack its
// cell, by a key derived from both numbers that must agree with the
// service's.
//
// Threading: a plain value.

#include <cstdint>
#include <string>

namespace qvtcore::model {

class FeatureID {
 public:
  // Invalid, all fields 0.
  FeatureID() = default;
  explicit FeatureID(unsigned long long fingerprint);
  FeatureID(unsigned long long cellId, unsigned long long fingerprint);
  // Parsed by GetCellIdAndFingerprintFromString; invalid when that fails.
  explicit FeatureID(const char* text);

  unsigned long long CellID() const { return cellId_; }
  unsigned long long Fingerprint() const { return fingerprint_; }
  // 48 bits used; 0 for an invalid identity.
  unsigned long long DerivedKey() const { return key_; }
  bool IsValid() const { return valid_; }

  // Empty for an invalid identity; the hexadecimal pair when the cell id is
  // not 0, else the decimal fingerprint.
  std::string ServerString() const;
  // Empty for an invalid identity, else always the hexadecimal pair.
  std::string StringValue() const;

  // Both numbers equal; validity takes no part.
  friend bool operator==(const FeatureID& a, const FeatureID& b) {
    return a.cellId_ == b.cellId_ && a.fingerprint_ == b.fingerprint_;
  }
  friend bool operator<(const FeatureID& a, const FeatureID& b) {
    return a.cellId_ != b.cellId_ ? a.cellId_ < b.cellId_ : a.fingerprint_ < b.fingerprint_;
  }
  // The derived keys when both have a cell id; else the fingerprints.
  bool IsEqualWithAllowedZeroCellID(const FeatureID& other) const;

 private:
  void setValid(unsigned long long cellId, unsigned long long fingerprint);

  unsigned long long cellId_ = 0;
  unsigned long long fingerprint_ = 0;
  unsigned long long key_ = 0;
  bool valid_ = false;
};

// The decimal form (the fingerprint alone; in a text with commas, the part
// after the second comma) or the hexadecimal pair "0x<cell>:0x<fingerprint>".
// Writes the outputs only on success; the cell id only for the pair.
bool GetCellIdAndFingerprintFromString(const char* text, unsigned long long* cellId,
                                       unsigned long long* fingerprint);

// The identity in a URL's query parameter "ftid", or else "cid"; invalid
// when the URL has no query, neither parameter, or a value that does not
// parse.
FeatureID MakeFeatureIDWithURLString(const char* url);

}  // namespace qvtcore::model
