// The extension values a generated message holds.

#include <algorithm>

#include "platform/exception.h"
#include "platform/format.h"
#include "platform/thread_annotations.h"
#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/generated_message.h"

namespace {

using platform::Value;
using Message = QVTx_PBGeneratedMessage;

// Null when the value holds no object or one that is not a message, so callers also use it as a
// type test. The pointer is borrowed and lasts as long as something else holds the object.
Message* asMessage(const Value& v) { return dynamic_cast<Message*>(v.object().get()); }

// The kind of extension that getExtension makes on demand, and so the kind that can have an entry
// in the pending map.
bool isSingularMessage(const QVTx_PBExtensionField* e) { return !e->isRepeated() && e->descriptor()->isMessage(); }

// Guards the creation on demand of extension sub-messages, which readers
// may race on; nothing else about extensions takes a lock. The pending maps
// it guards carry no PLATFORM_GUARDED_BY: the message's one writer (setters,
// clear) changes them without it, as it changes every other field.
platform::Mutex& autocreationMutex() {
  // Allocated and not freed, so the mutex can still be locked while other statics are being
  // destroyed at exit.
  static platform::Mutex* m = new platform::Mutex();
  return *m;
}

[[noreturn]] void raise(const char* reason) { throw platform::Exception(platform::kInvalidArgumentException, reason); }

}  // namespace

void QVTx_PBGeneratedMessage::checkExtension(const QVTx_PBExtensionField* extension) const {
  QVTx_PBDescriptor* containing = extension->containingType();
  // Descriptors are compared by address, so the extension must name this message's own descriptor
  // object. A null containing type also ends in the throw, whose text then falls back to the
  // containing class name.
  if (containing == messageDescriptor()) return;
  throw platform::Exception(
      platform::kInvalidArgumentException,
      platform::stringWithFormat("Extension %s used on wrong class (%s instead of %s)",
                                 extension->singletonName().c_str(), messageDescriptor()->name().c_str(),
                                 containing ? containing->name().c_str() : extension->containingClassName()));
}

// Looks for a stored value first, then gives the default for repeated and non-message extensions,
// and last makes a sub-message on demand. That sub-message goes into the pending map, not among
// the values, so hasExtension stays false after a mere read, while a second read finds the same
// object.
Value QVTx_PBGeneratedMessage::getExtension(const QVTx_PBExtensionField* extension) const {
  checkExtension(extension);
  if (extensionValues()) {
    auto it = extensionValues()->find(extension);
    if (it != extensionValues()->end()) return it->second;
  }
  if (!isSingularMessage(extension)) return extension->defaultValue();
  // A read may have to add to the pending map, hence the cast. The lock is taken before
  // extensionMaps() so that two readers racing here do not each make a sub-message: the second one
  // finds the first one's entry.
  auto* self = const_cast<Message*>(this);
  platform::MutexLock lock(autocreationMutex());
  auto& pending = extensionMaps().pending;
  auto it = pending.find(extension);
  if (it == pending.end()) {
    // Entered only once made: a class that cannot be made, or that refuses,
    // leaves no empty entry behind for the clearing walk.
    const QVTx_PBMessageClass* cls = extension->descriptor()->msgClass();
    if (!cls) return Value();
    // The map holds a raw pointer that carries one reference; setExtension and clearExtensionMaps
    // give it up with release().
    it = pending.emplace(extension, newMessageWithAutocreator(cls, self, extension)).first;
  }
  return Value(platform::Ref<Message>(it->second));
}

// Finds which extension this message was made for by searching the parent's pending map for its
// own address. Null if it has no autocreator, was not made under an extension, or is no longer in
// that map.
const QVTx_PBExtensionField* QVTx_PBGeneratedMessage::autocreatorExtension() const {
  const Message* parent = autocreator();
  if (!parent || !autocreatedUnderExtension()) return nullptr;
  // Another reader of the parent may be adding a pending entry during the walk.
  platform::MutexLock lock(autocreationMutex());
  if (auto* pending = parent->pendingExtensions()) {
    for (const auto& [extension, sub] : *pending) {
      if (sub == this) return extension;
    }
  }
  return nullptr;
}

// Unlike getExtension, this makes nothing and gives no default: an extension that is not stored
// gives a null value. mergeExtensionsFrom relies on that to tell whether the receiver has a
// message of its own.
Value QVTx_PBGeneratedMessage::getExistingExtension(const QVTx_PBExtensionField* extension) const {
  if (!extensionValues()) return Value();
  auto it = extensionValues()->find(extension);
  return it == extensionValues()->end() ? Value() : it->second;
}

bool QVTx_PBGeneratedMessage::hasExtension(const QVTx_PBExtensionField* extension) const {
  return extensionValues() && extensionValues()->count(extension);
}

std::vector<const QVTx_PBExtensionField*> QVTx_PBGeneratedMessage::extensionsCurrentlySet() const {
  std::vector<const QVTx_PBExtensionField*> out;
  if (extensionValues()) {
    for (const auto& entry : *extensionValues()) out.push_back(entry.first);
  }
  return out;
}

// Ordered by field number, so the output of writeExtensionsToCodedOutputStream does not depend on
// the order of the map.
std::vector<const QVTx_PBExtensionField*> QVTx_PBGeneratedMessage::sortedExtensionsInUse() const {
  std::vector<const QVTx_PBExtensionField*> out = extensionsCurrentlySet();
  std::stable_sort(out.begin(), out.end(), [](const QVTx_PBExtensionField* a, const QVTx_PBExtensionField* b) {
    return a->compareByFieldNumber(b) < 0;
  });
  return out;
}

void QVTx_PBGeneratedMessage::setExtension(const QVTx_PBExtensionField* extension, Value value) {
  // Null means clear, for a repeated extension too, since this comes before the repeated check.
  // clearExtension does the class check itself.
  if (value.isNull()) return clearExtension(extension);
  checkExtension(extension);
  if (extension->isRepeated()) raise("Must call addExtension() for repeated types.");
  // Called for its effect: it makes sure the maps exist, so that extensionValues() can be
  // dereferenced below.
  extensionMaps();
  // Taken before the value is moved into the map, because afterwards value can no longer be asked
  // for its message. The map then keeps the object alive.
  Message* sub = isSingularMessage(extension) ? asMessage(value) : nullptr;
  (*extensionValues())[extension] = std::move(value);
  if (isSingularMessage(extension) && pendingExtensions()) {
    auto it = pendingExtensions()->find(extension);
    if (it != pendingExtensions()->end()) {
      // The new value is already stored, so if it is the pending sub-message itself, the stored
      // reference keeps it alive through release(). Erasing the entry and cutting the link come
      // first because release() may destroy the message, and neither map nor link may be used
      // after that.
      Message* pending = it->second;
      pendingExtensions()->erase(it);
      pending->clearAutocreator();
      pending->release();
    }
  }
  // A sub-message made on demand somewhere else is an ordinary value now.
  if (sub && sub->autocreator() && sub->autocreator() != this) sub->clearAutocreator();
  QVTx_PBBecomeVisibleToAutocreator(this);
}

void QVTx_PBGeneratedMessage::addExtension(const QVTx_PBExtensionField* extension, Value value) {
  checkExtension(extension);
  if (!extension->isRepeated()) raise("Must call setExtension() for singular types.");
  // Checked before the map is touched, so a refused null leaves no empty entry behind that
  // hasExtension would count as set.
  if (value.isNull()) {
    throw platform::Exception(platform::kInvalidArgumentException, "An extension value cannot be nil.");
  }
  extensionMaps();
  // The first add creates a null entry here, which the next line turns into an empty array.
  Value& held = (*extensionValues())[extension];
  if (!held.array()) held = Value(Value::Array());
  held.mutableArray()->push_back(std::move(value));
  QVTx_PBBecomeVisibleToAutocreator(this);
}

void QVTx_PBGeneratedMessage::setExtension(const QVTx_PBExtensionField* extension, std::uint64_t index, Value value) {
  checkExtension(extension);
  if (!extension->isRepeated()) raise("Must call setExtension() for singular types.");
  if (extensionValues()) {
    auto it = extensionValues()->find(extension);
    if (it != extensionValues()->end() && it->second.mutableArray()) {
      Value::Array& values = *it->second.mutableArray();
      // Replaces an existing element and does not append: with three values, index 2 is the last
      // one allowed and index 3 throws.
      if (index >= values.size()) {
        throw platform::Exception(platform::kRangeException,
                                  platform::stringWithFormat("index %llu beyond bounds [0 .. %llu]",
                                                             static_cast<unsigned long long>(index),
                                                             static_cast<unsigned long long>(values.size())));
      }
      values[index] = std::move(value);
    }
  }
  QVTx_PBBecomeVisibleToAutocreator(this);
}

void QVTx_PBGeneratedMessage::clearExtension(const QVTx_PBExtensionField* extension) {
  checkExtension(extension);
  // erase() gives the number of entries removed, 0 or 1. Clearing an extension that is not stored
  // changes nothing, so the autocreator is not told of it.
  if (!extensionValues() || !extensionValues()->erase(extension)) return;
  QVTx_PBBecomeVisibleToAutocreator(this);
}

// Counts all stored extensions whatever their range, whereas writing goes range by range; the two
// agree when the ranges written cover each stored extension once.
std::size_t QVTx_PBGeneratedMessage::extensionsSerializedSize() const {
  std::size_t size = 0;
  if (extensionValues()) {
    for (const auto& [extension, value] : *extensionValues()) size += extension->computeSerializedSizeIncludingTag(value);
  }
  return size;
}

void QVTx_PBGeneratedMessage::writeExtensionsToCodedOutputStream(QVTx_PBCodedOutputStream* output,
                                                                const QVTx_PBExtensionRange* range) const {
  if (!extensionValues()) return;
  for (const QVTx_PBExtensionField* extension : sortedExtensionsInUse()) {
    const std::uint32_t n = static_cast<std::uint32_t>(extension->fieldNumber());
    // The range is half open: with start 100 and end 200, fields 100 and 199 are written and 200
    // is left out.
    if (n < range->start() || n >= range->end()) continue;
    extension->writeValue(extensionValues()->at(extension), output);
  }
}

// Repeated extensions are appended to the receiver's, sub-messages are merged, and other singular
// values are replaced by the incoming ones.
void QVTx_PBGeneratedMessage::mergeExtensionsFrom(const QVTx_PBGeneratedMessage* other) {
  if (!other->extensionValues() || other->extensionValues()->empty()) return;
  for (const auto& [extension, theirs] : *other->extensionValues()) {
    if (extension->isRepeated()) {
      // Values are shared; the receiver's array is its own.
      extensionMaps();
      Value& held = (*extensionValues())[extension];
      if (!held.array()) held = Value(Value::Array());
      for (const Value& v : *theirs.array()) held.mutableArray()->push_back(v);
      continue;
    }
    Message* mine = asMessage(getExistingExtension(extension));
    Message* incoming = asMessage(theirs);
    if (incoming) {
      // The result is a new object either way: a copy of the receiver's message with the incoming
      // one merged in, or a plain copy of the incoming one. So the receiver does not share a
      // sub-message with the source, and whoever still holds the receiver's old one sees no
      // change.
      platform::Ref<Message> merged = mine ? mine->copyMessage() : incoming->copyMessage();
      if (mine) merged->mergeFrom(incoming);
      setExtension(extension, Value(std::move(merged)));
    } else {
      setExtension(extension, theirs);
    }
  }
}

bool QVTx_PBGeneratedMessage::extensionsEqual(const QVTx_PBGeneratedMessage* other) const {
  const bool mineEmpty = !extensionValues() || extensionValues()->empty();
  const bool theirsEmpty = !other->extensionValues() || other->extensionValues()->empty();
  // A missing map counts as an empty one. Two empty sides are equal; one empty side against a
  // filled one is not.
  if (mineEmpty || theirsEmpty) return mineEmpty == theirsEmpty;
  if (extensionValues()->size() != other->extensionValues()->size()) return false;
  // The sizes match by now, so finding each extension of this message in the other is enough and
  // no second pass the other way is needed.
  for (const auto& [extension, value] : *extensionValues()) {
    auto it = other->extensionValues()->find(extension);
    if (it == other->extensionValues()->end()) return false;
    Message* a = asMessage(value);
    Message* b = asMessage(it->second);
    // Messages are compared by content, with a shortcut for the same object; a message against a
    // non-message is unequal. Other values use the == of Value.
    if (a || b) {
      if (!a || !b || !(a == b || a->isEqual(b))) return false;
    } else if (!(value == it->second)) {
      return false;
    }
  }
  return true;
}

// Replaces the destination's values instead of merging into them. Pending sub-messages stay
// behind, since their autocreator is this message.
void QVTx_PBGeneratedMessage::copyExtensionsInto(QVTx_PBGeneratedMessage* destination) const {
  if (!extensionValues()) return;
  // Values are shared; arrays of repeated extensions are copied with the
  // map (values hold them by value), so the copy grows its own.
  destination->extensionMaps().values = *extensionValues();
}

// Looks at stored values, element by element for repeated ones; anything that is not a message
// counts as initialized. A pending sub-message with required fields unset does not make its parent
// uninitialized.
bool QVTx_PBGeneratedMessage::extensionsInitialized() const {
  if (!extensionValues()) return true;
  auto initialized = [](const Value& v) {
    Message* m = asMessage(v);
    return !m || m->isInitialized();
  };
  for (const auto& entry : *extensionValues()) {
    if (const Value::Array* values = entry.second.array()) {
      for (const Value& v : *values) {
        if (!initialized(v)) return false;
      }
    } else if (!initialized(entry.second)) {
      return false;
    }
  }
  return true;
}

void QVTx_PBGeneratedMessage::clearExtensionMaps() {
  SideState* side = sideState();
  if (!side) return;
  // Taken out first: releasing values and pending messages runs code that
  // must see this message's extensions already gone.
  ExtensionMaps maps = std::move(side->extensions);
  // A moved-from map is valid but its contents are unspecified, so both are emptied explicitly.
  side->extensions.values.clear();
  side->extensions.pending.clear();
  // Each link is cut before the reference is given up, because a sub-message that someone else
  // still holds would otherwise go on pointing at this message. The stored values are released
  // after the loop, when maps goes out of scope.
  for (auto& entry : maps.pending) {
    entry.second->clearAutocreator();
    entry.second->release();
  }
}
