// Merging, comparing and copying generated messages.

#include <cstring>
#include <typeinfo>

#include "platform/exception.h"
#include "platform/format.h"
#include "protobuf/runtime/field_types.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/unknown_field_set.h"

namespace {

using Message = QVTx_PBGeneratedMessage;
using Field = QVTx_PBFieldDescriptor;

// Bytes a scalar of this type occupies in message storage; mergeFrom copies exactly that many.
std::size_t scalarWidth(std::int32_t type) { return QVTx_PBFieldTypeInfo(type).slotWidth; }

// A borrowed pointer, read without creating anything. The slot can hold a pending child that does
// not count as set, so check has() before relying on it.
platform::Object* slotObject(const Message* m, const Field* f) { return *pb_detail::objectSlot(m, f->offset()); }

bool has(const Message* m, const Field* f) { return QVTx_PBGetHasIvar(m, f->hasIndex()); }

// By value: floats compare as numbers (NaN unequal, zeros equal), bools by
// truth.
bool scalarsEqual(const Message* a, const Message* b, const Field* f) {
  // The dispatcher calls the lambda with a tag whose Value is the slot's C++ type; k serves only
  // for that type. Not for fields held as objects.
  return QVTx_PBWithScalarType(f->type(), [&](auto k) {
    using V = typename decltype(k)::Value;
    return QVTx_PBGetScalarSlot<V>(a, f->offset()) == QVTx_PBGetScalarSlot<V>(b, f->offset());
  });
}

// A missing array equals an empty one. The array's own isEqual runs only when both have elements,
// hence never on null, and it follows its own rule for floats: NaN elements can match there.
bool arraysEqual(const QVTx_PBArray* a, const QVTx_PBArray* b) {
  if (QVTx_PBArrayCount(a) == 0 || QVTx_PBArrayCount(b) == 0) return QVTx_PBArrayCount(a) == QVTx_PBArrayCount(b);
  return a->isEqual(b);
}

bool unknownFieldsEmpty(const QVTx_PBUnknownFieldSet* s) { return !s || s->countOfFields() == 0; }

}  // namespace

void QVTx_PBGeneratedMessage::mergeFrom(const QVTx_PBGeneratedMessage* other) {
  // Either class may derive from the other. The check comes before any change, so a mismatch
  // raises with the receiver untouched.
  if (!other || !(isKindOfClass(other->classInfo()) || other->isKindOfClass(classInfo()))) {
    throw platform::Exception(platform::kInvalidArgumentException,
                              platform::stringWithFormat("Classes must match %s != %s", className().c_str(),
                                                         other ? other->className().c_str() : "(null)"));
  }
  if (other != this) {
    // The receiver's descriptor supplies offsets and has-indexes for both objects, which is why
    // the classes must be related.
    for (const auto& ref : messageDescriptor()->fields()) {
      const Field* f = ref.get();
      if (f->isRepeated()) {
        // Read without autocreation, so merging adds no empty array to the source; the skip below
        // likewise spares the receiver one.
        auto* theirs = static_cast<QVTx_PBArray*>(QVTx_PBGetObjectIvarWithFieldNoAutocreate(other, f));
        if (QVTx_PBArrayCount(theirs) == 0) continue;
        QVTx_PBGetArrayIvarWithField(this, f)->appendArray(theirs);
        continue;
      }
      if (!has(other, f)) continue;
      if (f->isMessage()) {
        auto* theirs = static_cast<Message*>(slotObject(other, f));
        platform::Ref<Message> value;
        if (has(this, f)) {
          // Sub-messages may be shared with copies of this message (see copyFieldsInto), so
          // merging in place would change those too. The merge goes into a fresh copy that then
          // replaces the old object.
          value = static_cast<Message*>(slotObject(this, f))->copyMessage();
          value->mergeFrom(theirs);
        } else {
          value = theirs->copyMessage();
        }
        // leak gives up the Ref's ownership, and this setter takes the reference over. The setter
        // in the next branch gets a pointer still owned by the source.
        QVTx_PBSetRetainedObjectIvarWithField(this, f, value.leak());
      } else if (QVTx_PBTypeIsObject(f->type())) {
        QVTx_PBSetObjectIvarWithField(this, f, slotObject(other, f));
      } else {
        // A raw copy bypasses the setters, so the has-bit and the notice to a parent that created
        // this message on demand must follow by hand.
        std::memcpy(pb_detail::storage(this) + f->offset(), pb_detail::storage(other) + f->offset(),
                    scalarWidth(f->type()));
        QVTx_PBSetHasIvar(this, f->hasIndex(), true);
        QVTx_PBBecomeVisibleToAutocreator(this);
      }
    }
  } else {
    // Merging a message into itself doubles its repeated fields; a copy keeps
    // the walk from reading arrays it is appending to.
    platform::Ref<Message> snapshot = copyMessage();
    mergeFrom(snapshot.get());
    // The nested call has already merged unknown fields and extensions; going on would add them a
    // second time.
    return;
  }
  mergeUnknownFields(other->unknownFields());
  mergeExtensionsFrom(other);
}

bool QVTx_PBGeneratedMessage::isEqual(const platform::Object* object) const {
  // Identity wins before any values are compared: a message holding a NaN float equals itself but
  // not its copy.
  if (object == this) return true;
  auto* other = dynamic_cast<const Message*>(object);
  if (!other || !(other->isKindOfClass(classInfo()) || isKindOfClass(other->classInfo()))) return false;
  for (const auto& ref : messageDescriptor()->fields()) {
    const Field* f = ref.get();
    if (f->isRepeated()) {
      if (!arraysEqual(static_cast<QVTx_PBArray*>(QVTx_PBGetObjectIvarWithFieldNoAutocreate(this, f)),
                       static_cast<QVTx_PBArray*>(QVTx_PBGetObjectIvarWithFieldNoAutocreate(other, f)))) {
        return false;
      }
      continue;
    }
    // Presence is compared before values. When neither side is set the slots are skipped, since a
    // cleared field can still hold its old bits.
    const bool mine = has(this, f);
    if (mine != has(other, f)) return false;
    if (!mine) continue;
    if (QVTx_PBTypeIsObject(f->type())) {
      platform::Object* a = slotObject(this, f);
      platform::Object* b = slotObject(other, f);
      // Copies share sub-messages, so the pointer test often saves a deep comparison.
      if (a != b && !a->isEqual(b)) return false;
    } else if (!scalarsEqual(this, other, f)) {
      return false;
    }
  }
  if (!extensionsEqual(other)) return false;
  QVTx_PBUnknownFieldSet* mine = unknownFields();
  QVTx_PBUnknownFieldSet* theirs = other->unknownFields();
  if (unknownFieldsEmpty(mine) && unknownFieldsEmpty(theirs)) return true;
  return mine && mine->isEqual(theirs);
}

// Depends on the class alone: changing fields never changes the hash, and messages of one class
// all collide, leaving isEqual to tell them apart.
std::size_t QVTx_PBGeneratedMessage::hash() const {
  return std::hash<const void*>()(classInfo());
}

platform::Ref<QVTx_PBGeneratedMessage> QVTx_PBGeneratedMessage::copyMessage() const {
  const QVTx_PBMessageClass* cls = messageDescriptor()->messageClass();
  auto copy = platform::Ref<Message>::adopt(cls->allocMessage());
  copyFieldsInto(copy.get());
  return copy;
}

// Copies storage in bulk and then repairs ownership. The destination is cleared first, because
// memcpy would overwrite references it still holds. Until the loop ends, its object slots contain
// pointers owned by the source, so each one must be nulled, copied or retained.
void QVTx_PBGeneratedMessage::copyFieldsInto(QVTx_PBGeneratedMessage* destination) const {
  if (hasStorage_) {
    destination->internalClear();
    std::memcpy(destination->messageStorage(), messageStorage(), messageDescriptor()->storageSize());
    // The parent bit came with the has-bits: the destination's is its own.
    destination->setParentBit(destination->autocreator() != nullptr);
    for (const auto& ref : messageDescriptor()->fields()) {
      const Field* f = ref.get();
      if (!f->isRepeated() && !QVTx_PBTypeIsObject(f->type())) continue;
      platform::Object** slot = pb_detail::objectSlot(destination, f->offset());
      // Drops pending children and other objects not counted as set; they still belong to the
      // source.
      if (!has(this, f) || !*slot) {
        *slot = nullptr;
      } else if (f->isRepeated()) {
        *slot = static_cast<QVTx_PBArray*>(*slot)->mutableCopy().leak();
      } else {
        (*slot)->retain();
      }
    }
  }
  // Unknown fields live in the side state, outside the storage copied above, so they need a copy
  // of their own.
  if (QVTx_PBUnknownFieldSet* unknown = unknownFields()) {
    SideState& side = destination->ensureSideState();
    if (side.unknownFields) side.unknownFields->release();
    side.unknownFields = unknown->copy().leak();
  }
  copyExtensionsInto(destination);
}
