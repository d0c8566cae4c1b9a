#pragma once

// Impressions: the record that a visual element (a map feature, a control, a
// result) was shown. A QVTUserEvent3ImpressionSet collects them between two
// flushes, keeps each (type, ved, visible) once per event id, counts them,
// optionally announces count changes, and turns them into one user event on
// demand.
//
//   auto set = QVTUserEvent3ImpressionSet::initWithTimingClock(clock);
//   set->addEi("ei-1", "0EAU", 5, true);
//   set->add(container.get(), QVTx_kWBLQTypeForLoggingNone);   // each element
//   platform::Ref<QVTx_VDWUserEvent3> event = set->userEvent();  // null when empty
//   set->removeAllObjects();
//
// An add is refused (false, nothing changes) when it has neither a ved nor a
// valid type (QVTx_WBLQIsTypeValidForLogging). An equal impression added
// again keeps the first one's timestamp.
//
// kQVTImpressionCountChangedNotification ("com.quenlo.Vusk.
// ImpressionCountChangedNotification", the set as object) is posted on the
// default centre, synchronously on the caller's thread, when the count
// changes and shouldPostImpressionCountChangedNotification is on (it is off
// at first).
//
// Threading: no lock; a set is used from one thread at a time (the user-event
// logger calls its own set under its lock).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/logging_type.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "protobuf/schemas/vdwuserevent3.pb.h"

extern const char* const kQVTImpressionCountChangedNotification;

// One shown element; immutable. Equal impressions have equal types, veds
// (both missing included) and visible flags; the timestamp takes no part.
class QVTImpression : public platform::Object {
  PLATFORM_OBJECT(QVTImpression, platform::Object)

 public:
  static platform::Ref<QVTImpression> initWithVeType(std::int32_t veType, std::optional<std::string> ved,
                                                     std::int64_t timestamp, bool isVisible);

  std::int32_t veType() const { return veType_; }
  const std::optional<std::string>& ved() const { return ved_; }
  // Milliseconds since 1970, when it was added.
  std::int64_t timestamp() const { return timestamp_; }
  bool isVisible() const { return visible_; }

  bool isEqual(const platform::Object* other) const override;
  // (veType + k) * k + hash(ved), k being 31 when visible and 29 when hidden.
  std::size_t hash() const override;

 private:
  QVTImpression(std::int32_t veType, std::optional<std::string> ved, std::int64_t timestamp, bool visible)
      : veType_(veType), ved_(std::move(ved)), timestamp_(timestamp), visible_(visible) {}

  const std::int32_t veType_;
  const std::optional<std::string> ved_;
  const std::int64_t timestamp_;
  const bool visible_;
};

class QVTUserEvent3ImpressionSet : public platform::Object {
  PLATFORM_OBJECT(QVTUserEvent3ImpressionSet, platform::Object)

 public:
  // Timestamps come from the clock's currentTimeMillis.
  static platform::Ref<QVTUserEvent3ImpressionSet> initWithTimingClock(platform::Ref<QVTTimingClock> timingClock);

  // The basic add, under `ei` (or under "no event id" when missing). True
  // also when an equal impression was there already.
  bool addEi(const std::optional<std::string>& ei, const std::optional<std::string>& ved, std::int32_t veType,
             bool isVisible);
  // The object's own type when it is a WBLQClientVisualElement and not a
  // QVTVisualElementContainer, else no type; then add(object, type).
  bool add(platform::Object* object);
  // A QVTVisualElementContainer adds each of its elements (with `veType` when
  // it is valid, else the element's own) and answers whether all were
  // accepted; a QVTServerVisualElement adds its ei and ved; any other object
  // adds the type alone. Every add is visible.
  bool add(platform::Object* object, std::int32_t veType);
  bool addVeType(std::int32_t veType);

  std::uint64_t count() const { return count_; }
  void removeAllObjects();

  // A new event holding every impression (loggedUe3.impressions.impression)
  // with a lite element for each at the same index (visualElement); null
  // when the set is empty. The set does not change.
  platform::Ref<QVTx_VDWUserEvent3> userEvent() const;

  // Moves every impression into `target` (equal ones it holds under the same
  // event id stay once) and empties this set. A null target is reported and
  // nothing moves; moving a set onto itself changes nothing.
  void transferAllObjectsToSet(QVTUserEvent3ImpressionSet* target);

  bool shouldPostImpressionCountChangedNotification() const { return shouldPost_; }
  void setShouldPostImpressionCountChangedNotification(bool shouldPost) { shouldPost_ = shouldPost; }

 private:
  // The impressions of one event id, in the order they came, each once.
  struct Bucket {
    struct Hash {
      std::size_t operator()(const QVTImpression* impression) const { return impression->hash(); }
    };
    struct Equal {
      bool operator()(const QVTImpression* a, const QVTImpression* b) const { return a->isEqual(b); }
    };
    std::vector<platform::Ref<QVTImpression>> impressions;
    std::unordered_set<const QVTImpression*, Hash, Equal> members;
  };
  // nullopt is the key of impressions without an event id.
  using Key = std::optional<std::string>;

  explicit QVTUserEvent3ImpressionSet(platform::Ref<QVTTimingClock> clock) : timingClock_(std::move(clock)) {}

  // Adds the impression unless an equal one is there; counts it.
  bool addImpression(const platform::Ref<QVTImpression>& impression, Bucket* bucket);
  void postCountChangedNotification();

  const platform::Ref<QVTTimingClock> timingClock_;
  std::map<Key, std::unique_ptr<Bucket>> pendingImpressions_;
  std::uint64_t count_ = 0;
  bool shouldPost_ = false;
};
