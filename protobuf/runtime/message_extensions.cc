// The extension values a generated message holds.

#include "protobuf/runtime/generated_message.h"

std::size_t QVTx_PBGeneratedMessage::extensionsSerializedSize() const { return 0; }
void QVTx_PBGeneratedMessage::writeExtensionsToCodedOutputStream(QVTx_PBCodedOutputStream*,
                                                                const QVTx_PBExtensionRange*) const {}
void QVTx_PBGeneratedMessage::mergeExtensionsFrom(const QVTx_PBGeneratedMessage*) {}
bool QVTx_PBGeneratedMessage::extensionsEqual(const QVTx_PBGeneratedMessage*) const { return true; }
void QVTx_PBGeneratedMessage::copyExtensionsInto(QVTx_PBGeneratedMessage*) const {}
