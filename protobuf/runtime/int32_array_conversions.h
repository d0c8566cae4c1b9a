#pragma once

// Int32 arrays made from protocol-buffer int32 and uint32 arrays. They live
// here, not with QVTInt32Array, because base does not see the protocol-buffer
// runtime.
//
//   platform::Ref<QVTInt32Array> ids = QVTInt32ArrayWithPBInt32Array(message->idsArray());
//
// A missing array gives an empty one; an array of a value type other than
// int32 or uint32 gives null (its storage does not hold 32-bit values). The
// values are taken bit for bit.
//
// Threading: as for the arrays themselves.

#include "base/int32_array.h"
#include "platform/ref.h"
#include "protobuf/runtime/pb_array.h"

platform::Ref<QVTInt32Array> QVTInt32ArrayWithPBInt32Array(const QVTx_PBArray* array);
platform::Ref<QVTInt32Array> QVTInt32ArrayWithPBUInt32Array(const QVTx_PBArray* array);
platform::Ref<QVTMutableInt32Array> QVTMutableInt32ArrayWithPBInt32Array(const QVTx_PBArray* array);
platform::Ref<QVTMutableInt32Array> QVTMutableInt32ArrayWithPBUInt32Array(const QVTx_PBArray* array);
