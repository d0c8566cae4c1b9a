/*
 * Creates sub-messages and arrays when a getter first asks for them, and links each to the message
 * that made it. Such an object is pending: it sits in its slot with the has-bit off until it
 * changes, and then the setters mark it in its parent and repeat the step one level up. The atomic
 * word state_ is zero, a tagged pointer to the creating message, or a pointer to a side state for
 * unknown fields and extensions. Getters may race with one another, but setters and clearing use
 * plain slot access and need the message to themselves.
 */
#include "protobuf/runtime/generated_message.h"

#include <cstdlib>

#include "protobuf/runtime/field_types.h"
#include "protobuf/runtime/unknown_field_set.h"

PLATFORM_DEFINE_CLASS(QVTx_PBGeneratedMessage, QVTx_PBRootObject)

namespace {

using pb_detail::objectSlot;

// Unchecked: the caller must know from the descriptor or slot kind that the object is a message.
QVTx_PBGeneratedMessage* asMessage(platform::Object* o) { return static_cast<QVTx_PBGeneratedMessage*>(o); }

bool isSingularMessage(const QVTx_PBFieldDescriptor* f) { return f->isMessage() && !f->isRepeated(); }

// An array in a slot loses this message as its delegate.
void dropDelegate(platform::Object* slotValue, const QVTx_PBGeneratedMessage* m) {
  // The cast answers null for an empty slot or another array class, which then has no link to
  // drop.
  if (auto* array = dynamic_cast<QVTx_PBMutableArray*>(slotValue)) {
    // The array may by now answer to another message, whose link must stay.
    if (array->ownerMessage() == m) array->setOwnerMessage(nullptr);
  }
}

// An array that `owner` created on demand and still holds pending leaves
// owner's slot, so that owner does not become set when it grows.
void detachPendingArray(QVTx_PBGeneratedMessage* owner, QVTx_PBMutableArray* array) {
  // The link goes before the release below, which may destroy the array. It is dropped even if no
  // slot of owner turns out to hold the array.
  array->setOwnerMessage(nullptr);
  for (const PBObjectSlot& s : owner->messageDescriptor()->objectSlots()) {
    platform::Object** slot = objectSlot(owner, s.offset);
    if (s.kind == PBObjectSlot::Array && *slot == array) {
      *slot = nullptr;
      // Gives up the slot's reference. A caller that goes on using the array must hold one of its
      // own.
      array->release();
      return;
    }
  }
}

}  // namespace

QVTx_PBGeneratedMessage::QVTx_PBGeneratedMessage(PBMessageAllocationKey key)
    : hasStorage_(key.storage_ != nullptr), keepsParentBit_(key.storage_ && key.keepsParentBit_) {}

QVTx_PBGeneratedMessage::~QVTx_PBGeneratedMessage() {
  // A generated class's destructor has released the fields (only it still
  // sees its own descriptor; the base class has none): the side state is
  // what is left.
  if (SideState* side = sideState()) {
    if (side->unknownFields) side->unknownFields->release();
    clearExtensionMaps();
    delete side;
  }
}

// Turns the state word into a side state, once, even when several readers ask together. A pending
// link is copied into the new side state first, so the message keeps its parent. The release half
// of the exchange makes those copied fields visible to readers that load the word with acquire.
QVTx_PBGeneratedMessage::SideState& QVTx_PBGeneratedMessage::ensureSideState() const {
  std::uintptr_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s && !(s & kPendingTag)) return *reinterpret_cast<SideState*>(s);
    auto* fresh = new SideState();
    if (s & kPendingTag) {
      fresh->autocreator = reinterpret_cast<QVTx_PBGeneratedMessage*>(s & ~kStateTags);
      fresh->underExtension = (s & kUnderExtensionTag) != 0;
    }
    // A failed exchange reloads s, so the next round sees either the winner's side state or a link
    // that was cleared meanwhile, and copies from that.
    if (state_.compare_exchange_strong(s, reinterpret_cast<std::uintptr_t>(fresh), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return *fresh;
    }
    delete fresh;  // another reader made it first
  }
}

// Reads the word once and answers from that copy, because the flag is a tag bit while the link is
// pending and a field once a side state exists.
bool QVTx_PBGeneratedMessage::autocreatedUnderExtension() const {
  const std::uintptr_t s = state_.load(std::memory_order_acquire);
  if (s & kPendingTag) return (s & kUnderExtensionTag) != 0;
  return s && reinterpret_cast<const SideState*>(s)->underExtension;
}

// Returns the word to zero when the side state holds nothing. A remaining autocreator keeps it
// alive, since the link would otherwise be lost. The plain store and delete require that no other
// thread is reading the side state.
void QVTx_PBGeneratedMessage::dropEmptySideState() {
  SideState* side = sideState();
  if (!side || side->autocreator || side->unknownFields || !side->extensions.values.empty() ||
      !side->extensions.pending.empty()) {
    return;
  }
  state_.store(0, std::memory_order_release);
  delete side;
}

// Object and field storage share one block. With an object of 48 bytes and a storage size of 40,
// the block has 88 bytes and the storage starts at offset 48.
std::uint8_t* QVTx_PBGeneratedMessage::allocateMemory(std::size_t objectSize, const QVTx_PBDescriptor* descriptor) {
  auto* memory = static_cast<std::uint8_t*>(pb_detail::allocateSmallBlock(objectSize + descriptor->storageSize()));
  descriptor->initializeStorage(memory + objectSize);
  return memory;
}

QVTx_PBDescriptor* QVTx_PBGeneratedMessage::descriptor() {
  // Built on the first call and leaked on purpose, so the pointer stays valid until the process
  // ends.
  static QVTx_PBDescriptor* const d = QVTx_PBDescriptor::allocDescriptorForClass(
      messageClass(), QVTx_PBRootObject::staticClassInfo(), nullptr, 0, nullptr, 0, nullptr, 0, 0, false).leak();
  return d;
}

const QVTx_PBMessageClass* QVTx_PBGeneratedMessage::messageClass() {
  static const QVTx_PBMessageClass cls(&QVTx_PBGeneratedMessage::staticClassInfo, &QVTx_PBGeneratedMessage::descriptor,
                                       [] { return allocMessage<QVTx_PBGeneratedMessage>(); });
  return &cls;
}
// Calls messageClass() during static initialisation, so the class object is built even if no other
// code asks for it.
[[maybe_unused]] static const QVTx_PBMessageClass* const kBaseMessageClass = QVTx_PBGeneratedMessage::messageClass();

platform::Ref<QVTx_PBGeneratedMessage> QVTx_PBGeneratedMessage::message() {
  // The allocation already carries one reference, which adopt takes over without adding another.
  return platform::Ref<QVTx_PBGeneratedMessage>::adopt(allocMessage<QVTx_PBGeneratedMessage>());
}

QVTx_PBGeneratedMessage* QVTx_PBGeneratedMessage::newMessageWithAutocreator(const QVTx_PBMessageClass* cls,
                                                                           QVTx_PBGeneratedMessage* autocreator,
                                                                           const QVTx_PBFieldDescriptor* field) {
  // Such a class's setters would never tell the parent: refuse rather than
  // make a message whose changes the parent would not see.
  if (cls->madeOnDemand() == PBMadeOnDemand::Never)
    throw platform::Exception(platform::kInternalInconsistencyException,
                              cls->name() + " is never made on demand: no generated field or extension has its type");
  // The caller owns this reference. The link stored next does not retain the autocreator, so it
  // has to be cleared before the parent goes away.
  QVTx_PBGeneratedMessage* m = cls->allocMessage();
  // Nobody else sees the new message yet.
  m->state_.store(reinterpret_cast<std::uintptr_t>(autocreator) | kPendingTag | (field ? 0 : kUnderExtensionTag),
                  std::memory_order_relaxed);
  m->setParentBit(true);
  return m;
}

QVTx_PBGeneratedMessage* QVTx_PBGeneratedMessage::newMessageWithAutocreator(const QVTx_PBMessageClass* cls,
                                                                           QVTx_PBGeneratedMessage* autocreator,
                                                                           const QVTx_PBExtensionField* extension) {
  (void)extension;  // found again in the autocreator's pending extensions when needed
  // The null field is what sets the under-extension tag.
  return newMessageWithAutocreator(cls, autocreator, static_cast<const QVTx_PBFieldDescriptor*>(nullptr));
}

// Cuts the link in whichever form it is held. The tagged word is exchanged for zero; if a reader
// installs a side state first, the loop ends and the link is cleared there instead.
void QVTx_PBGeneratedMessage::clearAutocreator() {
  std::uintptr_t s = state_.load(std::memory_order_acquire);
  // A reader may swap the tagged word for a side state meanwhile.
  while (s & kPendingTag) {
    if (state_.compare_exchange_weak(s, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
      setParentBit(false);
      return;
    }
  }
  // Zero here means there was no link and no side state.
  if (SideState* side = reinterpret_cast<SideState*>(s)) {
    side->autocreator = nullptr;
    side->underExtension = false;
  }
  setParentBit(false);
}

// The field is not stored in the link but found by looking for this message among the parent's
// slots. Null means no parent, creation under an extension, or a message that is in none of the
// slots.
const QVTx_PBFieldDescriptor* QVTx_PBGeneratedMessage::autocreatorField() const {
  const QVTx_PBGeneratedMessage* parent = autocreator();
  if (!parent || autocreatedUnderExtension()) return nullptr;
  // A pending message stays in the slot of the field it was made under until
  // it becomes visible or leaves the parent, which clears the link.
  for (const PBMessageSlot& s : parent->messageDescriptor()->messageSlots()) {
    if (pb_detail::loadObjectSlot(parent, s.offset) == this) return s.field;
  }
  return nullptr;
}

void QVTx_PBGeneratedMessage::clear() {
  // Has to come first, while the slots still hold the pointers whose references it releases.
  internalClear();
  if (!hasStorage_) return;
  messageDescriptor()->initializeStorage(messageStorage());
  // A pending message stays pending: its parent still holds it.
  setParentBit(autocreator() != nullptr);
}

// Releases what the message holds but leaves has-bits and scalar values alone; clear() resets
// those afterwards.
void QVTx_PBGeneratedMessage::internalClear() {
  if (SideState* side = sideState()) {
    // The pointer must be null before dropEmptySideState looks at it, or the side state would be
    // kept.
    if (side->unknownFields) std::exchange(side->unknownFields, nullptr)->release();
    clearExtensionMaps();
    dropEmptySideState();
  }
  if (!hasStorage_) return;
  const auto& slots = messageDescriptor()->objectSlots();
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    const PBObjectSlot& s = *it;
    platform::Object** slot = objectSlot(this, s.offset);
    platform::Object* value = *slot;
    if (!value) continue;
    if (s.kind == PBObjectSlot::Array) {
      // An array only this message holds goes away with it: only one that
      // others hold must forget this message.
      if (value->retainCount() != 1) dropDelegate(value, this);
    } else if (s.kind == PBObjectSlot::Message && asMessage(value)->wasAutocreatedBy(this)) {
      // Someone else may still hold the sub-message, and a later change to it must not reach back
      // to this message.
      asMessage(value)->clearAutocreator();
    }
    value->release();
    *slot = nullptr;
  }
}

// Walks the tree of messages depth first and stops at the first required field that is not set.
bool QVTx_PBGeneratedMessage::isInitialized() const {
  for (const auto& f : messageDescriptor()->fields()) {
    const bool has = QVTx_PBGetHasIvar(this, f->hasIndex());
    if (f->isRequired() && !has) return false;
    if (!f->isMessage()) continue;
    // Reads the slot directly, so that checking does not create sub-messages.
    platform::Object* value = *objectSlot(this, f->offset());
    if (f->isRepeated()) {
      // An array not yet created holds nothing to check.
      auto* array = static_cast<QVTx_PBArray*>(value);
      if (!array) continue;
      for (std::uint64_t i = 0; i < array->count(); ++i) {
        if (!asMessage(array->objectAtIndex(i))->isInitialized()) return false;
      }
    } else if (has && !asMessage(value)->isInitialized()) {
      return false;
    }
  }
  return extensionsInitialized();
}

// Marks the field set when an array made on demand is about to get its first content. The array
// has no record of its field, so the field is found by comparing slots.
void pb_detail::pendingArrayWillGrow(QVTx_PBGeneratedMessage* owner, QVTx_PBMutableArray* array) {
  for (const auto& f : owner->messageDescriptor()->fields()) {
    if (!f->isRepeated() || *objectSlot(owner, f->offset()) != array) continue;
    // Without the link, later appends do not repeat this search.
    array->setOwnerMessage(nullptr);
    QVTx_PBSetHasIvar(owner, f->hasIndex(), true);
    QVTx_PBBecomeVisibleToAutocreator(owner);
    return;
  }
}

// Climbs one level per call, because the setter ends by calling this for the parent. With a
// holding pending b and b holding pending c, a change in c sets c in b and then b in a. It stops
// at a message with no autocreator.
void QVTx_PBBecomeVisibleToAutocreator(QVTx_PBGeneratedMessage* message) {
  QVTx_PBGeneratedMessage* parent = message->autocreator();
  if (!parent) return;
  if (const QVTx_PBFieldDescriptor* field = message->autocreatorField()) {
    // The parent's setter takes this reference and, seeing its own pending
    // sub-message, clears the link and sets its has-bit.
    message->retain();
    // The message is both the old and the new value of the slot, so the setter's release of the
    // old value balances the retain above.
    QVTx_PBSetRetainedObjectIvarWithField(parent, field, message);
  } else if (const QVTx_PBExtensionField* extension = message->autocreatorExtension()) {
    parent->setExtension(extension, platform::Value(platform::Ref<QVTx_PBGeneratedMessage>(message)));
  } else {
    // The parent no longer knows the message, so there is nothing to set and the link is just
    // dropped.
    message->clearAutocreator();
  }
}

// Removes a pending sub-message only. A set has-bit means the value really belongs to the message,
// and it is left in place.
void QVTx_PBClearAutocreatedMessageIvarWithField(QVTx_PBGeneratedMessage* message,
                                                 const QVTx_PBFieldDescriptor* field) {
  if (QVTx_PBGetHasIvar(message, field->hasIndex())) return;
  platform::Object** slot = objectSlot(message, field->offset());
  platform::Object* sub = *slot;
  *slot = nullptr;
  if (sub) {
    asMessage(sub)->clearAutocreator();
    sub->release();
  }
}

// Answers a borrowed pointer and leaves the has-bit off, so reading a field does not set it. It
// creates through a const message, which is why publication is atomic.
QVTx_PBGeneratedMessage* QVTx_PBGetMessageIvarWithField(const QVTx_PBGeneratedMessage* m,
                                                        const QVTx_PBFieldDescriptor* field) {
  std::atomic_ref<platform::Object*> slot(*objectSlot(m, field->offset()));
  platform::Object* current = slot.load(std::memory_order_acquire);
  if (current) return asMessage(current);
  const QVTx_PBMessageClass* cls = field->msgClass();
  if (!cls) return nullptr;
  auto* self = const_cast<QVTx_PBGeneratedMessage*>(m);
  QVTx_PBGeneratedMessage* fresh = QVTx_PBGeneratedMessage::newMessageWithAutocreator(cls, self, field);
  // The slot takes over the allocation's reference. On failure, current receives the pointer the
  // other reader stored.
  if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
  // Another reader published its sub-message first; everyone uses that one.
  fresh->clearAutocreator();
  fresh->release();
  return asMessage(current);
}

QVTx_PBMutableArray* QVTx_PBGetArrayIvarWithField(const QVTx_PBGeneratedMessage* m,
                                                  const QVTx_PBFieldDescriptor* field) {
  std::atomic_ref<platform::Object*> slot(*objectSlot(m, field->offset()));
  platform::Object* current = slot.load(std::memory_order_acquire);
  if (current) return static_cast<QVTx_PBMutableArray*>(current);
  auto* self = const_cast<QVTx_PBGeneratedMessage*>(m);
  QVTx_PBMutableArray* fresh =
      QVTx_PBMutableArray::arrayWithValueType(QVTx_PBArrayValueTypeForPBType(field->type())).leak();
  // Set before publication, so a reader that finds the array in the slot also finds its owner.
  fresh->setOwnerMessage(self);
  if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
  fresh->setOwnerMessage(nullptr);
  fresh->release();
  return static_cast<QVTx_PBMutableArray*>(current);
}

// Null means nothing was created yet; a pending object is answered like a set one, so the has-bit
// must be asked separately.
platform::Object* QVTx_PBGetObjectIvarWithFieldNoAutocreate(const QVTx_PBGeneratedMessage* m,
                                                            const QVTx_PBFieldDescriptor* field) {
  return pb_detail::loadObjectSlot(m, field->offset());
}

platform::Object* QVTx_PBGetObjectIvarWithField(const QVTx_PBGeneratedMessage* m,
                                                const QVTx_PBFieldDescriptor* field) {
  if (field->isRepeated()) return QVTx_PBGetArrayIvarWithField(m, field);
  if (field->isMessage()) return QVTx_PBGetMessageIvarWithField(m, field);
  // Strings and data are not created on demand: an unset field answers the descriptor's default,
  // which is not stored in the slot.
  if (QVTx_PBGetHasIvar(m, field->hasIndex())) return *objectSlot(m, field->offset());
  return field->type() == PBFieldTypeData ? static_cast<platform::Object*>(field->defaultData())
                                          : static_cast<platform::Object*>(field->defaultString());
}

// Takes over the caller's reference to the value; null clears the field. The value is first
// detached from whoever made it on demand, then swapped in, and the old value is released last.
void QVTx_PBSetRetainedObjectIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* field,
                                           platform::Object* retainedValue) {
  const bool singularMessage = isSingularMessage(field);
  if (retainedValue && singularMessage) {
    // A message another parent (or another field) created on demand leaves
    // that parent first, so the old parent never becomes set by changes to a
    // message it no longer holds.
    QVTx_PBGeneratedMessage* value = asMessage(retainedValue);
    QVTx_PBGeneratedMessage* owner = value->autocreator();
    // The exception is this message's own pending value in this very slot, as passed when it
    // becomes visible. It must stay there for the swap below, which clears its link.
    if (owner && !(owner == m && *objectSlot(m, field->offset()) == value)) {
      if (const QVTx_PBFieldDescriptor* ownerField = value->autocreatorField())
        QVTx_PBClearAutocreatedMessageIvarWithField(owner, ownerField);
      else
        value->clearAutocreator();
    }
  }
  if (retainedValue && field->isRepeated()) {
    // Likewise for an array another message (or another field) created on
    // demand and has not yet seen grow.
    if (auto* array = dynamic_cast<QVTx_PBMutableArray*>(retainedValue)) {
      // If the owner is m itself and the slot is the same, this empties the slot, and the caller's
      // reference keeps the array alive until it is stored again.
      if (QVTx_PBGeneratedMessage* owner = array->ownerMessage()) detachPendingArray(owner, array);
    }
  }
  QVTx_PBSetHasIvar(m, field->hasIndex(), retainedValue != nullptr);
  platform::Object** slot = objectSlot(m, field->offset());
  platform::Object* old = *slot;
  *slot = retainedValue;
  if (old) {
    if (field->isRepeated()) dropDelegate(old, m);
    if (singularMessage && asMessage(old)->wasAutocreatedBy(m)) asMessage(old)->clearAutocreator();
    old->release();
  }
  // Runs for a null value too, so clearing a field this way also makes a pending m visible in its
  // parent.
  QVTx_PBBecomeVisibleToAutocreator(m);
}

// Clears an object field: the slot is emptied, its reference released and the has-bit turned off.
// Unlike the setter, it does not tell m's parent.
void QVTx_PBSetHasObjectIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* field) {
  platform::Object** slot = objectSlot(m, field->offset());
  platform::Object* value = *slot;
  if (field->isRepeated()) {
    if (value) dropDelegate(value, m);
  } else if (field->isMessage() && value && asMessage(value)->wasAutocreatedBy(m)) {
    return;  // a pending sub-message stays pending
  }
  *slot = nullptr;
  if (value) value->release();
  QVTx_PBSetHasIvar(m, field->hasIndex(), false);
}

// A number that is no type gets the table's last row. For -1, the unsigned comparison sees
// 4294967295, which is out of range, so the answer is PBArrayValueTypeObject.
PBArrayValueType QVTx_PBArrayValueTypeForPBType(std::int32_t type) { return QVTx_PBFieldTypeInfo(type).arrayValueType; }
