#pragma once

// QVTx_PBGeneratedMessage: the base of every generated message class, and the
// typed functions that read, set and clear one field of a message.
//
// A generated class adds no state: its fields live in one storage block that
// is allocated together with the object (the has-bit words first, then one
// slot per field at the offset its field record gives). Scalars are stored
// unboxed; string, bytes and message slots hold a raw reference that only the
// typed functions below retain and release, so the block stays plain bytes; a
// repeated field's slot holds its QVTx_PBMutableArray.
//
// Unset sub-messages and arrays are created on demand when read, and stay
// invisible (the parent's has-bit clear, not serialized) until they first
// change; then the whole chain of parents that created them becomes set:
//
//   auto m = QVTx_Outer::message();
//   m->inner()->setValue(3);   // m->hasInner() is now true
//
// Threading: a message is used by one thread at a time, except that reads of
// unset message fields and repeated fields may run on several threads at once:
// they all get the same sub-message or array (it is published with an atomic
// compare-and-swap on the slot). Setters, clearing, parsing and merging take
// no lock.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/archiver.h"
#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/ref.h"
#include "platform/value.h"
#include "protobuf/runtime/descriptor.h"
#include "protobuf/runtime/pb_array.h"
#include "protobuf/runtime/pb_objects.h"
#include "protobuf/runtime/root_object.h"
#include "protobuf/runtime/small_blocks.h"
#include "protobuf/runtime/wire_format.h"

namespace platform {
class Error;
class OutputStream;
}  // namespace platform
class QVTx_PBGeneratedMessage;
class QVTx_PBUnknownFieldSet;
class QVTx_PBExtensionField;

namespace pb_detail {
// The parent bit: bit 31 of the first has-bit word, set while the message has
// a parent to tell, in classes whose fields leave that bit free.
inline constexpr std::uint32_t kParentBit = 1u << 31;
}  // namespace pb_detail

// What a generated constructor receives from the allocation helper: only the
// runtime can make one, so a message cannot be constructed without its
// storage block.
class PBMessageAllocationKey {
 private:
  PBMessageAllocationKey(std::uint8_t* storage, bool keepsParentBit)
      : storage_(storage), keepsParentBit_(keepsParentBit) {}
  std::uint8_t* storage_;
  bool keepsParentBit_;
  friend class QVTx_PBGeneratedMessage;
};

class QVTx_PBGeneratedMessage : public PBWireMessage {
  PLATFORM_OBJECT(QVTx_PBGeneratedMessage, QVTx_PBRootObject)
 public:
  explicit QVTx_PBGeneratedMessage(PBMessageAllocationKey key);
  ~QVTx_PBGeneratedMessage() override;

  // Messages live in one block with their storage: see allocMessage().
  static void operator delete(void* p) { pb_detail::freeSmallBlock(p); }

  // The base class's own description: no fields, storage size 0.
  static QVTx_PBDescriptor* descriptor();
  static const QVTx_PBMessageClass* messageClass();
  // The descriptor of this message's class. Each generated class answers
  // its own (QVT_PB_MESSAGE_FUNCTIONS): reached through the object's table
  // pointer, it costs the message no pointer of its own.
  virtual QVTx_PBDescriptor* messageDescriptor() const { return descriptor(); }

  // A new message of type T (a generated class or the base), one reference
  // owned by the caller; what each generated class's message() uses.
  template <class T>
  static T* allocMessage() {
    QVTx_PBDescriptor* d = T::descriptor();
    static_assert(sizeof(T) == sizeof(QVTx_PBGeneratedMessage), "generated messages add no state");
    std::uint8_t* memory = allocateMemory(sizeof(T), d);
    T* message =
        new (memory) T(PBMessageAllocationKey(d->storageSize() ? memory + sizeof(T) : nullptr, d->parentBitFree()));
    message->retainNew();
    return message;
  }
  static platform::Ref<QVTx_PBGeneratedMessage> message();

  // A new empty message of `cls` whose autocreator is `autocreator` (not
  // retained) under `field`; one reference owned by the caller.
  static QVTx_PBGeneratedMessage* newMessageWithAutocreator(const QVTx_PBMessageClass* cls,
                                                            QVTx_PBGeneratedMessage* autocreator,
                                                            const QVTx_PBFieldDescriptor* field);

  // The same under an extension of the parent.
  static QVTx_PBGeneratedMessage* newMessageWithAutocreator(const QVTx_PBMessageClass* cls,
                                                            QVTx_PBGeneratedMessage* autocreator,
                                                            const QVTx_PBExtensionField* extension);

  void clearAutocreator();
  bool wasAutocreatedBy(const QVTx_PBGeneratedMessage* message) const { return message && autocreator() == message; }
  QVTx_PBGeneratedMessage* autocreator() const {
    const std::uintptr_t s = state_.load(std::memory_order_acquire);
    if (s & kPendingTag) return reinterpret_cast<QVTx_PBGeneratedMessage*>(s & ~kStateTags);
    return s ? reinterpret_cast<const SideState*>(s)->autocreator : nullptr;
  }
  // False for most messages: true for one made on demand and still pending,
  // and for one holding unknown fields or extension values. What setters
  // test before they look for a parent to tell, unless their class keeps the
  // parent bit (see QVTx_PBSetScalarIvarTestingParentBit).
  bool mayHaveAutocreator() const { return state_.load(std::memory_order_relaxed) != 0; }
  // The autocreator's field whose slot holds this pending message (null
  // when there is no autocreator or it holds this under an extension).
  const QVTx_PBFieldDescriptor* autocreatorField() const;

  // Every field unset, pending sub-messages detached.
  void clear();
  // The required-field check, through set sub-messages and arrays of them.
  bool isInitialized() const;

  // "<Class 0x...>: {\n" and the message's text four spaces deep, then "}"
  // (defined with the text format).
  std::string description() const override;

  // The storage block (null when the class has no fields). It directly
  // follows the object, so its address is known without storing it.
  std::uint8_t* messageStorage() const {
    return hasStorage_ ? reinterpret_cast<std::uint8_t*>(const_cast<QVTx_PBGeneratedMessage*>(this)) + sizeof(*this)
                       : nullptr;
  }

  // ---- parsing (message_parsing.cc) ----
  // Reads fields until the end of the input, the current limit or a tag the
  // message does not own (an end-group tag), which stays the stream's last
  // tag. Scalars are overwritten, repeated fields appended to, sub-messages
  // merged with. Raises the reader's exceptions; what was read stays.
  void mergeFromCodedInputStream(QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry) override;
  // The bytes must end exactly at the end of the message.
  void mergeFromData(const platform::Bytes& data, QVTx_PBExtensionRegistry* registry);
  // One length-prefixed message; nothing at the end of the input.
  void mergeDelimitedFromCodedInputStream(QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry);
  // A tag no field claims: an extension, a message-set item or an unknown
  // field; false stops the merge (an end-group or invalid wire type).
  bool parseUnknownField(QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry, std::int32_t tag);
  void parseMessageSet(QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry);

  // New messages of `cls` read from the input. The raising forms pass the
  // reader's exceptions on; the forms with an error place catch them and
  // answer null with an error of kPBGeneratedMessageErrorDomain, code -100,
  // the reason under kPBErrorReasonKey. Generated classes offer typed forms
  // (QVT_PB_MESSAGE_FUNCTIONS).
  static platform::Ref<QVTx_PBGeneratedMessage> parseFromData(const QVTx_PBMessageClass* cls,
                                                              const platform::Bytes& data,
                                                              QVTx_PBExtensionRegistry* registry);
  static platform::Ref<QVTx_PBGeneratedMessage> parseFromData(const QVTx_PBMessageClass* cls,
                                                              const platform::Bytes& data,
                                                              QVTx_PBExtensionRegistry* registry,
                                                              platform::Error* error);
  // No last-tag check: answers what was read up to the stop.
  static platform::Ref<QVTx_PBGeneratedMessage> parseFromCodedInputStream(const QVTx_PBMessageClass* cls,
                                                                          QVTx_PBCodedInputStream* input,
                                                                          QVTx_PBExtensionRegistry* registry);
  static platform::Ref<QVTx_PBGeneratedMessage> parseFromCodedInputStream(const QVTx_PBMessageClass* cls,
                                                                          QVTx_PBCodedInputStream* input,
                                                                          QVTx_PBExtensionRegistry* registry,
                                                                          platform::Error* error);
  static platform::Ref<QVTx_PBGeneratedMessage> parseDelimitedFromCodedInputStream(
      const QVTx_PBMessageClass* cls, QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry);
  static platform::Ref<QVTx_PBGeneratedMessage> parseDelimitedFromCodedInputStream(
      const QVTx_PBMessageClass* cls, QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry,
      platform::Error* error);

  // ---- serialization (message_serialization.cc) ----
  // Set fields in ascending number with the extensions at their ranges, then
  // the unknown fields. Each sizing records every message's size for the
  // write that follows it; a write always sizes first, so a message changed
  // between two writes writes its new bytes.
  std::size_t serializedSize() const override;
  void writeToCodedOutputStream(QVTx_PBCodedOutputStream* output) const override;
  void writeToCodedOutputStreamAfterSizing(QVTx_PBCodedOutputStream* output) const override;
  // Exactly serializedSize() bytes.
  platform::Bytes data() const;
  // Prefixed with the size as a varint.
  platform::Bytes delimitedData() const;
  void writeDelimitedToCodedOutputStream(QVTx_PBCodedOutputStream* output) const;
  // The stream is flushed and closed afterwards; the writer's exceptions
  // ("WriteFailed") pass on, what was written stays written.
  void writeToOutputStream(platform::Ref<platform::OutputStream> output) const;
  void writeDelimitedToOutputStream(platform::Ref<platform::OutputStream> output) const;
  void writeField(const QVTx_PBFieldDescriptor* field, QVTx_PBCodedOutputStream* output) const;

  // ---- extension values (message_extensions.cc) ----
  // Values as extension_registry.h describes them. Using an extension of
  // another class raises NSInvalidArgumentException "Extension %@ used on
  // wrong class (%@ instead of %@)".
  // The held value; unset: a singular message extension's sub-message made
  // on demand (pending, like unset message fields), else the default.
  platform::Value getExtension(const QVTx_PBExtensionField* extension) const;
  // The held value or the null value, unchecked.
  platform::Value getExistingExtension(const QVTx_PBExtensionField* extension) const;
  bool hasExtension(const QVTx_PBExtensionField* extension) const;
  std::vector<const QVTx_PBExtensionField*> extensionsCurrentlySet() const;
  std::vector<const QVTx_PBExtensionField*> sortedExtensionsInUse() const;
  // A null value clears. Repeated extensions take addExtension.
  void setExtension(const QVTx_PBExtensionField* extension, platform::Value value);
  void addExtension(const QVTx_PBExtensionField* extension, platform::Value value);
  void setExtension(const QVTx_PBExtensionField* extension, std::uint64_t index, platform::Value value);
  void clearExtension(const QVTx_PBExtensionField* extension);

  // The extensions' share of serializedSize(), and writing those whose
  // numbers fall in `range` (ascending number).
  std::size_t extensionsSerializedSize() const;
  void writeExtensionsToCodedOutputStream(QVTx_PBCodedOutputStream* output, const QVTx_PBExtensionRange* range) const;

  // ---- merge, equality, copy (message_merge.cc) ----
  // Raises NSInvalidArgumentException "Classes must match %@ != %@" unless
  // one class is the other's or derives from it. A sub-message set in both
  // becomes a new object: the receiver's old value is never changed.
  void mergeFrom(const QVTx_PBGeneratedMessage* other);
  bool isEqual(const platform::Object* other) const override;
  // The same for every message of a class.
  std::size_t hash() const override;
  // A new message of the same class owning its own storage, arrays, unknown
  // fields and extension arrays; singular strings, bytes and sub-messages,
  // and array elements, are shared.
  platform::Ref<QVTx_PBGeneratedMessage> copyMessage() const;
  void copyFieldsInto(QVTx_PBGeneratedMessage* destination) const;

  // ---- unknown fields (message_parsing.cc) ----
  QVTx_PBUnknownFieldSet* unknownFields() const {
    const SideState* side = sideState();
    return side ? side->unknownFields : nullptr;
  }
  // Keeps a copy of `fields` (null drops the set); makes the message visible.
  void setUnknownFields(const QVTx_PBUnknownFieldSet* fields);
  // The held set, made (empty) on first use; makes the message visible.
  QVTx_PBUnknownFieldSet* mutableUnknownFields();
  void mergeUnknownFields(const QVTx_PBUnknownFieldSet* fields);

  // ---- archiving (message_archiving.cc) ----
  // The wire bytes as the archive's one data field; every message class is
  // registered for secure coding (see message_archiving.h). The archiver
  // reaches this through the class's registration, not an interface of the
  // object, so messages carry no pointer for it.
  void encodeWithCoder(platform::KeyedArchiver& coder) const;

 protected:
  // Releases what the fields hold; run by clear() and at destruction.
  virtual void internalClear();

 private:
  static std::uint8_t* allocateMemory(std::size_t objectSize, const QVTx_PBDescriptor* descriptor);
  // The extension parts of merging, equality and copying.
  void mergeExtensionsFrom(const QVTx_PBGeneratedMessage* other);
  bool extensionsEqual(const QVTx_PBGeneratedMessage* other) const;
  void copyExtensionsInto(QVTx_PBGeneratedMessage* destination) const;
  void clearExtensionMaps();
  // Every message among the extension values (and their arrays) initialized.
  bool extensionsInitialized() const;
  void checkExtension(const QVTx_PBExtensionField* extension) const;
  void writeFieldAfterSizing(const QVTx_PBFieldDescriptor* field, QVTx_PBCodedOutputStream* output) const;
  static void writeSizedMessage(std::int32_t number, const QVTx_PBGeneratedMessage* message,
                                QVTx_PBCodedOutputStream* output);
  static void writeSizedGroup(std::int32_t number, const QVTx_PBGeneratedMessage* message,
                              QVTx_PBCodedOutputStream* output);

  // Extension values by extension (extensions live for the process), and
  // the pending sub-messages of unset message extensions (owned references).
  struct ExtensionMaps {
    std::map<const QVTx_PBExtensionField*, platform::Value> values;
    std::map<const QVTx_PBExtensionField*, QVTx_PBGeneratedMessage*> pending;
  };
  // What few messages need, kept out of the header.
  struct SideState {
    // The parent that made this message on demand (not owned: the parent
    // holds this message in its slot and clears the link before letting
    // go), and whether it holds it under an extension rather than a field.
    QVTx_PBGeneratedMessage* autocreator = nullptr;
    bool underExtension = false;
    // Owned; null until the first unknown field.
    QVTx_PBUnknownFieldSet* unknownFields = nullptr;
    ExtensionMaps extensions;
  };
  // The state word (state_) is 0 for most messages; a pending message that
  // needs nothing else holds its autocreator's address tagged with
  // kPendingTag (and kUnderExtensionTag); any other holds a SideState.
  static constexpr std::uintptr_t kPendingTag = 1;
  static constexpr std::uintptr_t kUnderExtensionTag = 2;
  static constexpr std::uintptr_t kStateTags = kPendingTag | kUnderExtensionTag;
  const SideState* sideState() const {
    const std::uintptr_t s = state_.load(std::memory_order_acquire);
    return (s & kPendingTag) ? nullptr : reinterpret_cast<const SideState*>(s);
  }
  SideState* sideState() { return const_cast<SideState*>(std::as_const(*this).sideState()); }
  // The side state, made on first use; concurrent readers may make it (the
  // pending extension maps: see getExtension), so it is published with a
  // compare-and-swap.
  SideState& ensureSideState() const;
  bool autocreatedUnderExtension() const;
  // Gives the side state back once it holds nothing.
  void dropEmptySideState();
  // Sets or clears the parent bit (when the class keeps one) to follow the
  // state word: after every change of the autocreator and of the has-bit
  // words as a whole.
  void setParentBit(bool hasAutocreator) {
    if (!keepsParentBit_) return;
    auto* word = reinterpret_cast<std::uint32_t*>(messageStorage());
    if (hasAutocreator) *word |= pb_detail::kParentBit;
    else *word &= ~pb_detail::kParentBit;
  }

  // The maps, made on first use (concurrent readers may make the pending
  // ones: see getExtension).
  ExtensionMaps& extensionMaps() const { return ensureSideState().extensions; }
  // Null while the message has no side state (no extension was used).
  std::map<const QVTx_PBExtensionField*, platform::Value>* extensionValues() const {
    const SideState* side = sideState();
    return side ? const_cast<std::map<const QVTx_PBExtensionField*, platform::Value>*>(&side->extensions.values)
                : nullptr;
  }
  std::map<const QVTx_PBExtensionField*, QVTx_PBGeneratedMessage*>* pendingExtensions() const {
    const SideState* side = sideState();
    return side ? const_cast<std::map<const QVTx_PBExtensionField*, QVTx_PBGeneratedMessage*>*>(
                      &side->extensions.pending)
                : nullptr;
  }
  // The autocreator's extension under which it holds this pending message
  // (message_extensions.cc); null when it holds it under a field.
  const QVTx_PBExtensionField* autocreatorExtension() const;

  // Every message carries what follows, so it is kept small: messages are
  // the most numerous objects of a parsed tree.

  // What the last serializedSize() answered (sizes are written as 32-bit
  // varints, so they fit). Relaxed atomic: concurrent writers of an
  // unchanged message store the same value.
  mutable std::atomic<std::uint32_t> sizeFromLastSizing_{0};
  // The class has fields, so a storage block follows the object.
  const bool hasStorage_;
  // Bit 31 of the first has-bit word is no field's (the descriptor's
  // parentBitFree()): it is set exactly while the message has an autocreator.
  const bool keepsParentBit_;

  friend void QVTx_PBBecomeVisibleToAutocreator(QVTx_PBGeneratedMessage* message);
  friend void QVTx_PBClearAutocreatedMessageIvarWithField(QVTx_PBGeneratedMessage* message,
                                                          const QVTx_PBFieldDescriptor* field);
  // The wire writer (message_serialization.cc) reads sizes, extensions and
  // unknown fields of the messages it walks.
  friend class PBMessageWireWriter;

  // The autocreator, unknown fields and extension values, in one word (see
  // SideState): most messages have none of them. Which field or extension
  // of the autocreator holds a pending message is looked up when it is
  // needed (once, when the message becomes visible), rather than kept.
  mutable std::atomic<std::uintptr_t> state_{0};
};

static_assert(sizeof(QVTx_PBGeneratedMessage) % 8 == 0, "the storage block after the object stays 8-byte aligned");
static_assert(sizeof(QVTx_PBGeneratedMessage) == 40, "every message carries this header: keep it small");

inline constexpr const char* kPBGeneratedMessageErrorDomain = "QVTx_PBGeneratedMessageErrorDomain";
inline constexpr const char* kPBErrorReasonKey = "QVTx_PBErrorReasonKey";
inline constexpr std::int64_t kPBGeneratedMessageParseErrorCode = -100;

namespace pb_detail {
template <class T>
platform::Ref<T> downcast(platform::Ref<QVTx_PBGeneratedMessage> m) {
  return platform::Ref<T>::adopt(static_cast<T*>(m.leak()));
}
}  // namespace pb_detail

// The typed class functions every generated class declares with its name.
// The destructor releases the fields while the class's own descriptor (which
// lists them) is still the one messageDescriptor() answers.
#define QVT_PB_MESSAGE_FUNCTIONS(Class)                                                                               \
  QVTx_PBDescriptor* messageDescriptor() const override {                                                             \
    static QVTx_PBDescriptor* const d = descriptor();                                                                 \
    return d;                                                                                                         \
  }                                                                                                                   \
  ~Class() override { internalClear(); }                                                                              \
  platform::Ref<Class> copy() const { return pb_detail::downcast<Class>(copyMessage()); }                             \
  static platform::Ref<Class> parseFromData(const platform::Bytes& data,                                              \
                                            QVTx_PBExtensionRegistry* registry = nullptr) {                           \
    return pb_detail::downcast<Class>(QVTx_PBGeneratedMessage::parseFromData(messageClass(), data, registry));        \
  }                                                                                                                   \
  static platform::Ref<Class> parseFromData(const platform::Bytes& data, platform::Error* error) {                    \
    return pb_detail::downcast<Class>(QVTx_PBGeneratedMessage::parseFromData(messageClass(), data, nullptr, error));  \
  }                                                                                                                   \
  static platform::Ref<Class> parseFromData(const platform::Bytes& data, QVTx_PBExtensionRegistry* registry,          \
                                            platform::Error* error) {                                                 \
    return pb_detail::downcast<Class>(QVTx_PBGeneratedMessage::parseFromData(messageClass(), data, registry, error)); \
  }                                                                                                                   \
  static platform::Ref<Class> parseFromCodedInputStream(QVTx_PBCodedInputStream* input,                               \
                                                        QVTx_PBExtensionRegistry* registry) {                         \
    return pb_detail::downcast<Class>(                                                                                \
        QVTx_PBGeneratedMessage::parseFromCodedInputStream(messageClass(), input, registry));                         \
  }                                                                                                                   \
  static platform::Ref<Class> parseFromCodedInputStream(QVTx_PBCodedInputStream* input,                               \
                                                        QVTx_PBExtensionRegistry* registry, platform::Error* error) { \
    return pb_detail::downcast<Class>(                                                                                \
        QVTx_PBGeneratedMessage::parseFromCodedInputStream(messageClass(), input, registry, error));                  \
  }                                                                                                                   \
  static platform::Ref<Class> parseDelimitedFromCodedInputStream(QVTx_PBCodedInputStream* input,                      \
                                                                 QVTx_PBExtensionRegistry* registry) {                \
    return pb_detail::downcast<Class>(                                                                                \
        QVTx_PBGeneratedMessage::parseDelimitedFromCodedInputStream(messageClass(), input, registry));                \
  }                                                                                                                   \
  static platform::Ref<Class> parseDelimitedFromCodedInputStream(                                                     \
      QVTx_PBCodedInputStream* input, QVTx_PBExtensionRegistry* registry, platform::Error* error) {                   \
    return pb_detail::downcast<Class>(                                                                                \
        QVTx_PBGeneratedMessage::parseDelimitedFromCodedInputStream(messageClass(), input, registry, error));         \
  }

// Storage primitives. The generated accessors call these with their field's
// has-bit index and offset as constants; the "WithField" functions read them
// from the field descriptor.

namespace pb_detail {

// The storage block directly follows the object (generated classes add no
// state), so its address needs no load. Only for classes that have fields.
inline std::uint8_t* storage(const QVTx_PBGeneratedMessage* m) {
  return reinterpret_cast<std::uint8_t*>(const_cast<QVTx_PBGeneratedMessage*>(m)) + sizeof(QVTx_PBGeneratedMessage);
}
inline bool hasBit(const QVTx_PBGeneratedMessage* m, std::uint32_t index) {
  std::uint32_t word;
  std::memcpy(&word, storage(m) + (index / 32) * 4, 4);
  return (word >> (index % 32)) & 1;
}
inline void setHasBit(QVTx_PBGeneratedMessage* m, std::uint32_t index, bool value) {
  auto* word = reinterpret_cast<std::uint32_t*>(storage(m) + (index / 32) * 4);
  if (value)
    *word |= (1u << (index % 32));
  else
    *word &= ~(1u << (index % 32));
}
template <class V>
inline V loadSlot(const QVTx_PBGeneratedMessage* m, std::uint64_t offset) {
  V v;
  std::memcpy(&v, storage(m) + offset, sizeof(V));
  return v;
}
template <class V>
inline void storeSlot(QVTx_PBGeneratedMessage* m, std::uint64_t offset, V v) {
  std::memcpy(storage(m) + offset, &v, sizeof(V));
}
inline platform::Object** objectSlot(const QVTx_PBGeneratedMessage* m, std::uint64_t offset) {
  return reinterpret_cast<platform::Object**>(storage(m) + offset);
}
// Object slots may be filled on demand by concurrent readers.
inline platform::Object* loadObjectSlot(const QVTx_PBGeneratedMessage* m, std::uint64_t offset) {
  return std::atomic_ref<platform::Object*>(*objectSlot(m, offset)).load(std::memory_order_acquire);
}
inline const QVTx_PBFieldDescriptor* fieldAt(const QVTx_PBGeneratedMessage* m, std::uint32_t index) {
  return m->messageDescriptor()->fields()[index].get();
}
template <class V>
inline V scalarDefault(std::uint64_t bits) {
  if constexpr (std::is_same_v<V, bool>) {
    return bits & 1;
  } else if constexpr (sizeof(V) == 4) {
    std::uint32_t low = static_cast<std::uint32_t>(bits);
    V v;
    std::memcpy(&v, &low, 4);
    return v;
  } else {
    V v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
}

}  // namespace pb_detail

// The has-bit with that index; false (and nothing set) for a message whose
// class has no fields.
inline bool QVTx_PBGetHasIvar(const QVTx_PBGeneratedMessage* message, std::uint32_t index) {
  return message->messageStorage() && pb_detail::hasBit(message, index);
}
inline void QVTx_PBSetHasIvar(QVTx_PBGeneratedMessage* message, std::uint32_t index, bool value) {
  if (message->messageStorage()) pb_detail::setHasBit(message, index, value);
}

void QVTx_PBBecomeVisibleToAutocreator(QVTx_PBGeneratedMessage* message);
void QVTx_PBClearAutocreatedMessageIvarWithField(QVTx_PBGeneratedMessage* message,
                                                 const QVTx_PBFieldDescriptor* field);

// Scalars by constants: the value while set, else the default bits.
template <class V>
inline V QVTx_PBGetScalarIvar(const QVTx_PBGeneratedMessage* m, std::uint32_t hasIndex, std::uint64_t offset,
                              std::uint64_t defaultBits) {
  if (pb_detail::hasBit(m, hasIndex)) {
    if constexpr (std::is_same_v<V, bool>) return pb_detail::loadSlot<std::uint8_t>(m, offset) != 0;
    else return pb_detail::loadSlot<V>(m, offset);
  }
  return pb_detail::scalarDefault<V>(defaultBits);
}

// Scalars straight from the slot, which holds the default while the field is
// unset (see QVTx_PBDescriptor::initializeStorage): what generated getters
// use, with no branch on the has-bit.
template <class V>
inline V QVTx_PBGetScalarSlot(const QVTx_PBGeneratedMessage* m, std::uint64_t offset) {
  if constexpr (std::is_same_v<V, bool>) return pb_detail::loadSlot<std::uint8_t>(m, offset) != 0;
  else return pb_detail::loadSlot<V>(m, offset);
}

// `OnDemand` is Never only in the setters of classes the generator found no
// parent field or extension for (see PBMadeOnDemand).
template <class V, PBMadeOnDemand OnDemand = PBMadeOnDemand::Possible>
inline void QVTx_PBSetScalarIvar(QVTx_PBGeneratedMessage* m, std::uint32_t hasIndex, std::uint64_t offset, V value) {
  // Made visible first: with no call after the stores, a getter that follows
  // reads the value from a register.
  if constexpr (OnDemand == PBMadeOnDemand::Possible) {
    if (m->mayHaveAutocreator()) [[unlikely]]
      QVTx_PBBecomeVisibleToAutocreator(m);
  }
  if constexpr (std::is_same_v<V, bool>) pb_detail::storeSlot<std::uint8_t>(m, offset, value ? 1 : 0);
  else pb_detail::storeSlot<V>(m, offset, value);
  pb_detail::setHasBit(m, hasIndex, true);
}

// x86-64 builds other than sanitizer builds test the parent bit in assembler
// (see QVTx_PBSetScalarIvarTestingParentBit).
#if defined(__x86_64__) && defined(__GNUC__)
#define QVT_PB_PARENT_BIT_TEST_IN_ASM 1
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#undef QVT_PB_PARENT_BIT_TEST_IN_ASM
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#undef QVT_PB_PARENT_BIT_TEST_IN_ASM
#endif
#endif
#endif

// What the generated setters of a class made on demand use when the class
// keeps the parent bit (at most 31 fields; `hasIndex` below 31): the or that
// sets the has-bit also tests for a parent, so the usual case is the stores of
// a class never made on demand and one branch, with no load of the state word.
template <class V>
inline void QVTx_PBSetScalarIvarTestingParentBit(QVTx_PBGeneratedMessage* m, std::uint32_t hasIndex,
                                                 std::uint64_t offset, V value) {
  auto* word = reinterpret_cast<std::uint32_t*>(pb_detail::storage(m));
#if defined(QVT_PB_PARENT_BIT_TEST_IN_ASM)
  // The same or and test, as one forward branch to the rare call. Written in
  // C++, the compiler made this test the back edge of a caller's loop that
  // sets the field, with the loop's own exit test in its middle, and that
  // shape ran about a fifth slower than the same instructions with the
  // caller's branch as the back edge. (Sanitizer builds take the C++ form,
  // which they can see into.)
  asm goto("orl %1, %0\n\tjs %l[tell]" : "+m"(*word) : "ir"(1u << hasIndex) : "cc" : tell);
  if (false) {
  tell:
    QVTx_PBBecomeVisibleToAutocreator(m);
  }
#else
  const std::uint32_t w = *word | (1u << hasIndex);
  *word = w;
  // Told before the value is stored: the value need not outlive the call, and
  // a getter that follows reads it from a register.
  if (w & pb_detail::kParentBit) [[unlikely]]
    QVTx_PBBecomeVisibleToAutocreator(m);
#endif
  if constexpr (std::is_same_v<V, bool>) pb_detail::storeSlot<std::uint8_t>(m, offset, value ? 1 : 0);
  else pb_detail::storeSlot<V>(m, offset, value);
}

// Clearing puts the default back in the slot; the autocreator is not told.
template <class V>
inline void QVTx_PBClearScalarIvar(QVTx_PBGeneratedMessage* m, std::uint32_t hasIndex, std::uint64_t offset,
                                   std::uint64_t defaultBits) {
  V v = pb_detail::scalarDefault<V>(defaultBits);
  if constexpr (std::is_same_v<V, bool>) pb_detail::storeSlot<std::uint8_t>(m, offset, v ? 1 : 0);
  else pb_detail::storeSlot<V>(m, offset, v);
  pb_detail::setHasBit(m, hasIndex, false);
}

// Object getters by constants; `fieldIndex` is the field's position in the
// descriptor, consulted only for defaults and creation on demand.
inline PBStringObject* QVTx_PBGetStringIvar(const QVTx_PBGeneratedMessage* m, std::uint32_t hasIndex,
                                            std::uint64_t offset, std::uint32_t fieldIndex) {
  if (pb_detail::hasBit(m, hasIndex)) return static_cast<PBStringObject*>(*pb_detail::objectSlot(m, offset));
  return pb_detail::fieldAt(m, fieldIndex)->defaultString();
}
inline PBDataObject* QVTx_PBGetDataIvar(const QVTx_PBGeneratedMessage* m, std::uint32_t hasIndex,
                                        std::uint64_t offset, std::uint32_t fieldIndex) {
  if (pb_detail::hasBit(m, hasIndex)) return static_cast<PBDataObject*>(*pb_detail::objectSlot(m, offset));
  return pb_detail::fieldAt(m, fieldIndex)->defaultData();
}

// Stores a string or byte buffer the caller has already retained (null
// clears); what the generated string and bytes setters end in.
template <PBMadeOnDemand OnDemand>
inline void QVTx_PBSetRetainedLeafObjectIvar(QVTx_PBGeneratedMessage* m, std::uint32_t hasIndex, std::uint64_t offset,
                                             platform::Object* retainedValue) {
  pb_detail::setHasBit(m, hasIndex, retainedValue != nullptr);
  platform::Object** slot = pb_detail::objectSlot(m, offset);
  platform::Object* old = *slot;
  *slot = retainedValue;
  if (old) old->release();
  if constexpr (OnDemand == PBMadeOnDemand::Possible) {
    if (m->mayHaveAutocreator()) QVTx_PBBecomeVisibleToAutocreator(m);
  }
}
inline void QVTx_PBSetRetainedLeafObjectIvar(QVTx_PBGeneratedMessage* m, std::uint32_t hasIndex, std::uint64_t offset,
                                             platform::Object* retainedValue) {
  QVTx_PBSetRetainedLeafObjectIvar<PBMadeOnDemand::Possible>(m, hasIndex, offset, retainedValue);
}

// The generated string and bytes setters: the value replaces the one in the
// slot in place when the slot is that object's only holder, else a new
// object takes the slot.
template <class Box, PBMadeOnDemand OnDemand = PBMadeOnDemand::Possible, class V>
inline void QVTx_PBSetLeafValueIvar(QVTx_PBGeneratedMessage* m, std::uint32_t hasIndex, std::uint64_t offset,
                                    V&& value) {
  platform::Object* current = *pb_detail::objectSlot(m, offset);
  if (current && current->retainCount() == 1 && pb_detail::hasBit(m, hasIndex)) {
    static_cast<Box*>(current)->replaceValueOfUnsharedObject(std::forward<V>(value));
    if constexpr (OnDemand == PBMadeOnDemand::Possible) {
      if (m->mayHaveAutocreator()) QVTx_PBBecomeVisibleToAutocreator(m);
    }
    return;
  }
  QVTx_PBSetRetainedLeafObjectIvar<OnDemand>(m, hasIndex, offset, Box::make(std::forward<V>(value)).leak());
}

// The "WithField" functions.

QVTx_PBGeneratedMessage* QVTx_PBGetMessageIvarWithField(const QVTx_PBGeneratedMessage* m,
                                                        const QVTx_PBFieldDescriptor* field);
inline QVTx_PBGeneratedMessage* QVTx_PBGetGroupIvarWithField(const QVTx_PBGeneratedMessage* m,
                                                             const QVTx_PBFieldDescriptor* field) {
  return QVTx_PBGetMessageIvarWithField(m, field);
}
QVTx_PBMutableArray* QVTx_PBGetArrayIvarWithField(const QVTx_PBGeneratedMessage* m,
                                                  const QVTx_PBFieldDescriptor* field);

inline QVTx_PBGeneratedMessage* QVTx_PBGetMessageIvar(const QVTx_PBGeneratedMessage* m, std::uint64_t offset,
                                                      std::uint32_t fieldIndex) {
  // Set or made before is the usual case: kept on the straight path, so a
  // chain of getters runs without a taken branch per link.
  if (platform::Object* o = pb_detail::loadObjectSlot(m, offset)) [[likely]]
    return static_cast<QVTx_PBGeneratedMessage*>(o);
  return QVTx_PBGetMessageIvarWithField(m, pb_detail::fieldAt(m, fieldIndex));
}
inline QVTx_PBMutableArray* QVTx_PBGetArrayIvar(const QVTx_PBGeneratedMessage* m, std::uint64_t offset,
                                                std::uint32_t fieldIndex) {
  if (platform::Object* o = pb_detail::loadObjectSlot(m, offset)) [[likely]]
    return static_cast<QVTx_PBMutableArray*>(o);
  return QVTx_PBGetArrayIvarWithField(m, pb_detail::fieldAt(m, fieldIndex));
}

// The slot's reference as it is (no creation on demand).
platform::Object* QVTx_PBGetObjectIvarWithFieldNoAutocreate(const QVTx_PBGeneratedMessage* m,
                                                            const QVTx_PBFieldDescriptor* field);
// String and Data: the value or the default; Message and Group: the value or
// the sub-message created on demand; repeated: the array.
platform::Object* QVTx_PBGetObjectIvarWithField(const QVTx_PBGeneratedMessage* m,
                                                const QVTx_PBFieldDescriptor* field);
inline PBStringObject* QVTx_PBGetStringIvarWithField(const QVTx_PBGeneratedMessage* m,
                                                     const QVTx_PBFieldDescriptor* field) {
  return static_cast<PBStringObject*>(QVTx_PBGetObjectIvarWithField(m, field));
}
inline PBDataObject* QVTx_PBGetDataIvarWithField(const QVTx_PBGeneratedMessage* m,
                                                 const QVTx_PBFieldDescriptor* field) {
  return static_cast<PBDataObject*>(QVTx_PBGetObjectIvarWithField(m, field));
}

// Stores a value the caller has already retained (the reference moves into
// the slot); null clears the field. Every object and array setter ends here.
void QVTx_PBSetRetainedObjectIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* field,
                                           platform::Object* retainedValue);
inline void QVTx_PBSetObjectIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* field,
                                          platform::Object* value) {
  if (value) value->retain();
  QVTx_PBSetRetainedObjectIvarWithField(m, field, value);
}
inline void QVTx_PBSetStringIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* field,
                                          PBStringObject* value) {
  QVTx_PBSetObjectIvarWithField(m, field, value);
}
inline void QVTx_PBSetDataIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* field,
                                        PBDataObject* value) {
  QVTx_PBSetObjectIvarWithField(m, field, value);
}
inline void QVTx_PBSetMessageIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* field,
                                           QVTx_PBGeneratedMessage* value) {
  QVTx_PBSetObjectIvarWithField(m, field, value);
}
inline void QVTx_PBSetGroupIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* field,
                                         QVTx_PBGeneratedMessage* value) {
  QVTx_PBSetObjectIvarWithField(m, field, value);
}

// Clears an object or repeated field; a pending sub-message created on
// demand by this message stays pending.
void QVTx_PBSetHasObjectIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* field);
inline void QVTx_PBSetHasStringIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* f) {
  QVTx_PBSetHasObjectIvarWithField(m, f);
}
inline void QVTx_PBSetHasDataIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* f) {
  QVTx_PBSetHasObjectIvarWithField(m, f);
}
inline void QVTx_PBSetHasMessageIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* f) {
  QVTx_PBSetHasObjectIvarWithField(m, f);
}
inline void QVTx_PBSetHasGroupIvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* f) {
  QVTx_PBSetHasObjectIvarWithField(m, f);
}

// Scalar "WithField" getters, setters and clearers, one set per value kind
// (SInt32, SFixed32 and Enum share Int32's; Fixed32 UInt32's; SInt64 and
// SFixed64 Int64's; Fixed64 UInt64's).
#define QVT_PB_SCALAR_FUNCTIONS(Name, V)                                                                       \
  inline V QVTx_PBGet##Name##IvarWithField(const QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* f) { \
    return QVTx_PBGetScalarIvar<V>(m, f->hasIndex(), f->offset(), f->defaultValue().bits);                     \
  }                                                                                                            \
  inline void QVTx_PBSet##Name##IvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* f,     \
                                              V value) {                                                       \
    QVTx_PBSetScalarIvar<V>(m, f->hasIndex(), f->offset(), value);                                             \
  }                                                                                                            \
  inline void QVTx_PBSetHas##Name##IvarWithField(QVTx_PBGeneratedMessage* m, const QVTx_PBFieldDescriptor* f) { \
    QVTx_PBClearScalarIvar<V>(m, f->hasIndex(), f->offset(), f->defaultValue().bits);                          \
  }
QVT_PB_SCALAR_FUNCTIONS(Bool, bool)
QVT_PB_SCALAR_FUNCTIONS(Int32, std::int32_t)
QVT_PB_SCALAR_FUNCTIONS(UInt32, std::uint32_t)
QVT_PB_SCALAR_FUNCTIONS(Int64, std::int64_t)
QVT_PB_SCALAR_FUNCTIONS(UInt64, std::uint64_t)
QVT_PB_SCALAR_FUNCTIONS(Float, float)
QVT_PB_SCALAR_FUNCTIONS(Double, double)
QVT_PB_SCALAR_FUNCTIONS(SInt32, std::int32_t)
QVT_PB_SCALAR_FUNCTIONS(SFixed32, std::int32_t)
QVT_PB_SCALAR_FUNCTIONS(Enum, std::int32_t)
QVT_PB_SCALAR_FUNCTIONS(Fixed32, std::uint32_t)
QVT_PB_SCALAR_FUNCTIONS(SInt64, std::int64_t)
QVT_PB_SCALAR_FUNCTIONS(SFixed64, std::int64_t)
QVT_PB_SCALAR_FUNCTIONS(Fixed64, std::uint64_t)
#undef QVT_PB_SCALAR_FUNCTIONS

// The typed array's value type that holds a repeated field of that type.
PBArrayValueType QVTx_PBArrayValueTypeForPBType(std::int32_t type);

inline std::int32_t QVTx_PBLogicalRightShift32(std::int32_t value, std::int32_t n) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) >> (n & 31));
}
inline std::int64_t QVTx_PBLogicalRightShift64(std::int64_t value, std::int32_t n) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) >> (n & 63));
}
