/*
 * Gathers shown elements into buckets keyed by event id, drops repeats within a bucket and builds
 * one log event from what is left. The add variants end in addEi, which refuses or timestamps the
 * element and hands it to addImpression, where duplicates are stopped and count_ grows. A transfer
 * uses addImpression for ids that both sets hold and moves whole buckets for the rest. count_ must
 * stay equal to the number of impressions in the buckets, because removal and transfer compare it
 * to decide whether to post.
 */
#include "telemetry/impressions.h"

#include <functional>

#include "base/diagnostics.h"
#include "platform/class_info.h"
#include "platform/notification_center.h"
#include "protobuf/schemas/logvdwuserevent3.pb.h"
#include "protobuf/schemas/logvisualelementlite.pb.h"
#include "telemetry/host_protocols.h"

using platform::Ref;

const char* const kQVTImpressionCountChangedNotification = "com.quenlo.Vusk.ImpressionCountChangedNotification";

PLATFORM_DEFINE_CLASS(QVTImpression, platform::Object)
PLATFORM_DEFINE_CLASS(QVTUserEvent3ImpressionSet, platform::Object)

Ref<QVTImpression> QVTImpression::initWithVeType(std::int32_t veType, std::optional<std::string> ved,
                                                 std::int64_t timestamp, bool isVisible) {
  return Ref<QVTImpression>(new QVTImpression(veType, std::move(ved), timestamp, isVisible));
}

// The cast gives null for a null pointer or an object of another class, and both then compare
// unequal. A missing ved differs from an empty one, as std::optional compares them.
bool QVTImpression::isEqual(const platform::Object* other) const {
  auto* impression = dynamic_cast<const QVTImpression*>(other);
  return impression && impression->veType_ == veType_ && impression->ved_ == ved_ &&
         impression->visible_ == visible_;
}

std::size_t QVTImpression::hash() const {
  const std::size_t k = visible_ ? 31 : 29;
  const std::size_t vedHash = ved_ ? std::hash<std::string>()(*ved_) : 0;
  // The type is sign-extended and the unsigned sum wraps, so negative types work too: type -1,
  // visible, no ved gives (-1 + 31) * 31 = 930.
  return (static_cast<std::size_t>(static_cast<std::int64_t>(veType_)) + k) * k + vedHash;
}

Ref<QVTUserEvent3ImpressionSet> QVTUserEvent3ImpressionSet::initWithTimingClock(Ref<QVTTimingClock> timingClock) {
  return Ref<QVTUserEvent3ImpressionSet>(new QVTUserEvent3ImpressionSet(std::move(timingClock)));
}

bool QVTUserEvent3ImpressionSet::addEi(const std::optional<std::string>& ei, const std::optional<std::string>& ved,
                                       std::int32_t veType, bool isVisible) {
  // Checked before the bucket look-up, whose operator[] would otherwise leave an empty bucket
  // behind for a refused add.
  if ((!ved || ved->empty()) && !QVTx_WBLQIsTypeValidForLogging(veType)) return false;
  std::unique_ptr<Bucket>& bucket = pendingImpressions_[ei];
  if (!bucket) bucket = std::make_unique<Bucket>();
  const std::int64_t now = timingClock_ ? timingClock_->currentTimeMillis() : 0;
  if (addImpression(QVTImpression::initWithVeType(veType, ved, now, isVisible), bucket.get())) {
    postCountChangedNotification();
  }
  return true;
}

bool QVTUserEvent3ImpressionSet::add(platform::Object* object) {
  std::int32_t veType = QVTx_kWBLQTypeForLoggingNone;
  auto* client = dynamic_cast<WBLQClientVisualElement*>(object);
  // A container's own type is left out, since a valid type passed on would replace the types of
  // its elements.
  if (client && !dynamic_cast<QVTVisualElementContainer*>(object)) veType = client->veType();
  return add(object, veType);
}

bool QVTUserEvent3ImpressionSet::add(platform::Object* object, std::int32_t veType) {
  if (auto* container = dynamic_cast<QVTVisualElementContainer*>(object)) {
    bool all = true;
    const std::int32_t n = container->visualElementCount();
    for (std::int32_t i = 0; i < n; ++i) {
      // Declared inside the loop so that what one element leaves unfilled does not show the
      // previous element's values.
      std::optional<std::string> ei, ved;
      std::int32_t elementType = QVTx_kWBLQTypeForLoggingNone;
      container->getEi(&ei, &ved, &elementType, i);
      const std::int32_t type = QVTx_WBLQIsTypeValidForLogging(veType) ? veType : elementType;
      // addEi stands first because && would skip it once all is false, and the elements after a
      // refused one would be lost.
      all = addEi(ei, ved, type, true) && all;
    }
    return all;
  }
  if (auto* server = dynamic_cast<QVTServerVisualElement*>(object)) {
    return addEi(server->ei(), server->ved(), veType, true);
  }
  return addEi(std::nullopt, std::nullopt, veType, true);
}

bool QVTUserEvent3ImpressionSet::addVeType(std::int32_t veType) {
  return addEi(std::nullopt, std::nullopt, veType, true);
}

bool QVTUserEvent3ImpressionSet::addImpression(const Ref<QVTImpression>& impression, Bucket* bucket) {
  // members holds bare pointers; the reference pushed next is what keeps the impression alive, so
  // the two must change together.
  if (!bucket->members.insert(impression.get()).second) return false;
  bucket->impressions.push_back(impression);
  ++count_;
  return true;
}

void QVTUserEvent3ImpressionSet::postCountChangedNotification() {
  if (!shouldPost_) return;
  platform::NotificationCenter::defaultCenter()->post(kQVTImpressionCountChangedNotification, this);
}

void QVTUserEvent3ImpressionSet::removeAllObjects() {
  pendingImpressions_.clear();
  const bool changed = count_ != 0;
  // Reset before the post, so an observer called synchronously already reads a count of 0.
  count_ = 0;
  if (changed) postCountChangedNotification();
}

Ref<QVTx_VDWUserEvent3> QVTUserEvent3ImpressionSet::userEvent() const {
  Ref<QVTx_PBMutableArray> impressions = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeObject);
  Ref<QVTx_PBMutableArray> elements = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeObject);
  // Event ids come in map order, nullopt first and then by string; within an id, impressions keep
  // their order of arrival.
  for (const auto& [ei, bucket] : pendingImpressions_) {
    for (const Ref<QVTImpression>& impression : bucket->impressions) {
      auto logged = QVTx_LOGVDWVisualElementImpressions_Impression::message();
      auto element = QVTx_LOGVisualElementLiteProto::message();
      if (ei) {
        logged->setEi(*ei);
        element->dataElement()->reference()->setEi(*ei);
      }
      if (impression->ved()) {
        auto ve = QVTx_LOGVDWVisualElement::message();
        ve->setServerVed(*impression->ved());
        logged->veArray()->addObject(ve.get());
        element->dataElement()->reference()->setVed(*impression->ved());
      }
      if (QVTx_WBLQIsTypeValidForLogging(impression->veType())) {
        logged->setUiType(impression->veType());
        element->setUiType(impression->veType());
      }
      if (!impression->isVisible()) element->setVisible(2);
      logged->setRawClientTimestampMs(impression->timestamp());
      impressions->addObject(logged.get());
      elements->addObject(element.get());
    }
  }
  if (impressions->count() == 0) return nullptr;
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  event->loggedUe3()->impressions()->setImpressionArray(impressions.get());
  event->setVisualElementArray(elements.get());
  return event;
}

void QVTUserEvent3ImpressionSet::transferAllObjectsToSet(QVTUserEvent3ImpressionSet* target) {
  if (!target) {
    QVTReportErrorInternal(false, nullptr, nullptr, 0, nullptr, "");
    return;
  }
  // Moving onto itself would empty the set it moved into.
  if (target == this) return;
  // Compared after the loop so that one post covers the whole move.
  const std::uint64_t before = target->count_;
  for (auto& [ei, bucket] : pendingImpressions_) {
    auto found = target->pendingImpressions_.find(ei);
    if (found != target->pendingImpressions_.end()) {
      for (const Ref<QVTImpression>& impression : bucket->impressions) {
        target->addImpression(impression, found->second.get());
      }
    } else {
      // The size is read before the move, which leaves bucket null. No equality check is needed:
      // the bucket is already free of repeats and the target has nothing under this id.
      target->count_ += bucket->impressions.size();
      target->pendingImpressions_.emplace(ei, std::move(bucket));
    }
  }
  if (target->count_ != before) target->postCountChangedNotification();
  removeAllObjects();
}
