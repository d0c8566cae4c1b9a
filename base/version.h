#pragma once

// QVTVersion: an immutable four-component version value (major, minor and
// two more), parsed from dot-separated text, ordered component by component,
// printable and packable into 32 bits.
//
//   platform::Ref<QVTVersion> latest = QVTVersion::versionWithString("2.2.30011");
//   if (QVTVersion::versionWithString(QVTSDKVersion())->compare(latest.get()) == QVTVersion::kOrderedAscending) ...
//
// Parsing is forgiving: it reads integers separated by "." for as long as it
// can (up to four), and every component it does not read is 0, so "1.2.x" is
// 1.2.0.0 and "x" is 0.0.0.0.
//
// Threading: immutable; share freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/object.h"
#include "platform/ref.h"

class QVTVersion : public platform::Object {
  PLATFORM_OBJECT(QVTVersion, platform::Object)

 public:
  // The three answers of the comparisons.
  static constexpr int kOrderedAscending = -1;
  static constexpr int kOrderedSame = 0;
  static constexpr int kOrderedDescending = 1;

  // An absent text gives 0.0.0.0.
  static platform::Ref<QVTVersion> versionWithString(std::optional<std::string_view> text);

  // Ascending when this version is lower than `other`, over all four
  // components; the others over the first two, the first, or the first n
  // (n above 4 counts as 4).
  int compare(const QVTVersion* other) const { return compareVersion(other, 4); }
  int compareMajorMinor(const QVTVersion* other) const { return compareVersion(other, 2); }
  int compareMajor(const QVTVersion* other) const { return compareVersion(other, 1); }
  int compareVersion(const QVTVersion* other, std::size_t componentCount) const;

  // True when an update from `prior` to this version crossed `boundary`: the
  // boundary's major component is not 0, prior is lower than the boundary and
  // the boundary is not higher than this version.
  bool didCrossBoundaryVersion(const QVTVersion* boundary, const QVTVersion* prior) const;

  // index 0 to 3.
  std::int64_t componentAtIndex(std::size_t index) const;
  std::int64_t majorComponent() const { return components_[0]; }
  std::int64_t minorComponent() const { return components_[1]; }

  // major << 24 | minor << 16 | third << 8 | fourth, each but the major cut
  // to its low 8 bits (and the major to the 8 that fit).
  std::int32_t int32Value() const;
  // "%d.%d.%d.%d", each component as a 32-bit integer.
  std::string stringValue() const;
  std::string description() const override { return stringValue(); }
  bool isEqual(const platform::Object* other) const override;
  std::size_t hash() const override { return static_cast<std::uint32_t>(int32Value()); }

 private:
  QVTVersion() = default;
  std::int64_t components_[4] = {0, 0, 0, 0};
};
