#pragma once

// Archiving of generated messages through the platform's keyed archiver.
//
// A message archives as its wire bytes under one data field and unarchives by
// parsing them (no extension registry), so secure decoding of any generated
// class works:
//
//   auto data = platform::KeyedArchiver::archivedDataWithRootObject(message.get(), true, &error);
//   auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<QVTx_Foo>(*data, &error);
//
// The archiver registers decoders per exact class, so every message class is
// registered as secure when its QVTx_PBMessageClass is made (at static
// initialisation of the class's file); generated code needs nothing of its own.

#include "protobuf/runtime/descriptor.h"

// The archive field holding the message's wire bytes.
inline constexpr const char* kPBMessageArchiveDataKey = "data";

// Registers `cls` with the archiver as a secure class whose decoder parses the
// archived bytes; bytes that do not parse fail the whole archive with
// kCoderReadCorruptError, as does a record without them.
void QVTx_PBRegisterMessageArchiving(const QVTx_PBMessageClass* cls);
